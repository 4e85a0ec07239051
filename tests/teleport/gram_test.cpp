#include "teleport/gram.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "teleport/svd.h"

#include "support/csc.h"
#include "support/gram_route.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::random_csc;

ThreadTeam& lone = test::lone_team();

struct Shape {
    std::int64_t rows, cols;
    bool sorted;  // every column's rows in ascending order, else descending
};

// The Gram products as two literal sparse products: B x scattered column by
// column, then B' w summed column by column in stored order.
std::vector<double> literal_times(const SMat& a, double scale, const std::vector<double>& x)
{
    std::vector<double> y(static_cast<std::size_t>(a.rows), 0.0);
    for (std::int64_t j = 0; j < a.cols; ++j)
        for (auto e = a.pointr[static_cast<std::size_t>(j)]; e < a.pointr[static_cast<std::size_t>(j) + 1]; ++e)
            y[static_cast<std::size_t>(a.rowind[static_cast<std::size_t>(e)])] +=
                (scale * a.value[static_cast<std::size_t>(e)]) * x[static_cast<std::size_t>(j)];
    return y;
}

std::vector<double> literal_transpose_times(const SMat& a, double scale, const std::vector<double>& x)
{
    std::vector<double> y(static_cast<std::size_t>(a.cols), 0.0);
    for (std::int64_t j = 0; j < a.cols; ++j) {
        double sum = 0.0;
        for (auto e = a.pointr[static_cast<std::size_t>(j)]; e < a.pointr[static_cast<std::size_t>(j) + 1]; ++e)
            sum += (scale * a.value[static_cast<std::size_t>(e)]) * x[static_cast<std::size_t>(a.rowind[static_cast<std::size_t>(e)])];
        y[static_cast<std::size_t>(j)] = sum;
    }
    return y;
}

// Every route gives the bits of the two literal products, for G x and for
// the product with B or B' that makes the other singular vector; the row
// copy where the columns list their rows in order, the two products for any
// columns.
TEST(GramOperator, SameBitsAsTheTwoProducts)
{
    std::mt19937_64 random(9);
    const double scale = 0.125;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto random_vector = [&](std::int64_t size) {
        std::vector<double> v(static_cast<std::size_t>(size));
        for (double& entry : v) entry = unit(random);
        return v;
    };
    for (Shape shape : {Shape{60, 12, true}, Shape{60, 12, false}, Shape{12, 60, true}, Shape{12, 60, false}}) {
        const SMat a = random_csc(shape.rows, shape.cols, shape.sorted, random);
        const bool of_columns = a.cols <= a.rows;
        std::vector<std::unique_ptr<GramOperator>> routes;
        routes.push_back(gram_operator(a, scale, nullptr, lone));
        if (of_columns) {
            EXPECT_EQ(dynamic_cast<const ColumnGramOverRows*>(routes[0].get()) != nullptr, shape.sorted);
            routes.push_back(std::make_unique<ColumnGramByProducts>(a, scale));
        }
        const std::vector<double> x = random_vector(routes[0]->size());
        const std::vector<double> expected = of_columns
                                                 ? literal_transpose_times(a, scale, literal_times(a, scale, x))
                                                 : literal_times(a, scale, literal_transpose_times(a, scale, x));
        const std::vector<double> other = random_vector(routes[0]->size());
        const std::vector<double> other_expected =
            of_columns ? literal_times(a, scale, other) : literal_transpose_times(a, scale, other);
        for (const auto& gram : routes) {
            const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
                                     (shape.sorted ? " sorted" : "") + (gram == routes[0] ? "" : ", two products");
            ASSERT_EQ(gram->of_columns(), of_columns) << what;
            // Twice: the operator's scratch must not carry anything from one
            // product into the next.
            for (int product = 0; product < 2; ++product) {
                std::vector<double> y(x.size(), -1.0);
                gram->perform_op(x.data(), y.data());
                for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], expected[i]) << what;
            }
            std::vector<double> product(other_expected.size(), -1.0);
            gram->other_side(other.data(), product.data());
            EXPECT_EQ(product, other_expected) << what;
        }
    }
}

// The diagonal of G is that of the matrix the products apply, in which an
// entry stored more than once is the sum of its repeats: here a column lists
// one row around another, and a repeat cancels its entry. Stored as it is, A
// adds up to
//
//     2 0 2
//     0 0 0      B'B has the diagonal 8 0 8 and B B' 8 0 4 4, both
//     2 0 0      times scale^2; row 0 boosted by 1000 makes B'B's
//     0 0 2      4000004 0 4000004 times scale^2.
//
// The wide matrix is A' stored with other repeats.
TEST(GramOperator, DiagonalAddsRepeatedEntriesFirst)
{
    const SMat a = test::csc(4, 3, {{2, 0, 1.5}, {0, 0, 2}, {2, 0, 0.5}, {1, 1, 3}, {1, 1, -3},
                                    {3, 2, 1}, {0, 2, 2}, {3, 2, 1}});
    SMat sorted = a;
    sort_columns_by_row(sorted);
    const SMat wide = test::csc(3, 4, {{0, 0, 1}, {2, 0, 2}, {0, 0, 1}, {0, 2, 3}, {1, 2, 2}, {0, 2, -1},
                                       {1, 2, -2}, {2, 3, 2}});
    const double scale = 0.5;
    const std::vector<char> boosted = {1, 0, 0, 0};
    const RowBoost boost{boosted, 1000.0};

    struct Row {
        const char* what;
        std::unique_ptr<GramOperator> gram;
        const char* route;
        std::vector<double> diagonal;  // of the Gram matrix of A, before the operator's scale^2
    };
    Row rows[] = {
        {"columns out of order", gram_operator(a, scale, nullptr, lone), "two products", {8, 0, 8}},
        {"columns in order", gram_operator(sorted, scale, nullptr, lone), "over rows", {8, 0, 8}},
        {"wide", gram_operator(wide, scale, nullptr, lone), "over columns", {8, 0, 8}},
        {"rows of A A'", std::make_unique<RowGramOverColumns>(a, scale), "over columns", {8, 0, 4, 4}},
        {"boosted", gram_operator(a, scale, &boost, lone), "over rows", {4000004, 0, 4000004}},
        {"boosted, wide", gram_operator(wide, scale, &boost, lone), "over columns", {8000000, 0, 8}},
        {"boosted, rescaled row copy", boosted_gram_operator(gram_operator(sorted, 2.0, nullptr, lone), sorted, boost, lone), "over rows",
         {4000004, 0, 4000004}},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(test::route_of(*row.gram), row.route) << row.what;
        const Eigen::VectorXd diagonal = row.gram->diagonal();
        ASSERT_EQ(diagonal.size(), static_cast<Eigen::Index>(row.diagonal.size())) << row.what;
        const double s = row.gram->scale();
        for (std::size_t i = 0; i < row.diagonal.size(); ++i)
            EXPECT_EQ(diagonal[static_cast<Eigen::Index>(i)], s * s * row.diagonal[i]) << row.what << " " << i;
    }
}

// The two products keep B x in the scratch the diagonal works in: a diagonal
// taken after a product is the same.
TEST(GramOperator, DiagonalAfterAProduct)
{
    const SMat a = test::csc(3, 2, {{2, 0, 1}, {0, 0, 4}, {2, 0, 2}, {1, 1, 5}});
    ColumnGramByProducts gram(a, 1.0);
    const std::vector<double> x = {1.0, -2.0};
    std::vector<double> y(2);
    gram.perform_op(x.data(), y.data());
    const Eigen::VectorXd diagonal = gram.diagonal();
    EXPECT_EQ(diagonal[0], 25.0);
    EXPECT_EQ(diagonal[1], 25.0);
    std::vector<double> again(2);
    gram.perform_op(x.data(), again.data());
    EXPECT_EQ(again, y);
}

// A team shares the products over a copy in blocks of rows, with and without
// a boost (laid on as the copy is built, or onto a rescaled copy), and gives the
// bits of one thread's walk over the rows: every product, the other side and
// the diagonal. The blocks hold 4, 32 and all 300 rows; the columns list
// repeated rows, which add in stored order on both walks.
TEST(GramOperator, TeamGivesTheBitsOfOneThread)
{
    std::mt19937_64 random(11);
    const SMat a = random_csc(300, 40, true, random);
    std::vector<char> flags(300, 0);
    for (std::size_t r = 0; r < flags.size(); r += 7) flags[r] = 1;
    const RowBoost boost{flags, 1000.0};
    const double scale = 0.25;
    std::vector<double> x(40), other(300);
    for (double& v : x) v = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
    for (double& v : other) v = std::uniform_real_distribution<double>(-1.0, 1.0)(random);

    auto products = [&](const GramOperator& gram) {
        std::vector<double> y(x.size()), z(x.size()), w(static_cast<std::size_t>(a.rows));
        gram.perform_op(x.data(), y.data());
        gram.perform_op(y.data(), z.data());
        gram.other_side(x.data(), w.data());
        const Eigen::VectorXd d = gram.diagonal();
        y.insert(y.end(), z.begin(), z.end());
        y.insert(y.end(), w.begin(), w.end());
        y.insert(y.end(), d.begin(), d.end());
        return y;
    };
    const double boosted_scale = gram_scale(a, &boost);
    const std::vector<double> plain = products(*gram_operator(a, scale, nullptr, lone));
    const std::vector<double> boosted = products(*gram_operator(a, boosted_scale, &boost, lone));
    for (unsigned members : {2u, 3u, 8u}) {
        ThreadTeam team(members);
        for (int shift : {2, 5, 9}) {
            const std::string what = std::to_string(members) + " members, shift " + std::to_string(shift);
            EXPECT_EQ(products(ColumnGramOverBlocks(a, scale, nullptr, team, members, shift)), plain) << what;
            EXPECT_EQ(products(ColumnGramOverBlocks(a, boosted_scale, &boost, team, members, shift)), boosted) << what;
        }
        std::unique_ptr<GramOperator> shared =
            std::make_unique<ColumnGramOverBlocks>(a, 2 * scale, nullptr, team, members);
        EXPECT_TRUE(shared->keeps_copy()) << members;
        EXPECT_EQ(products(*boosted_gram_operator(std::move(shared), a, boost, team)), boosted) << members;
        // Too few entries pay for a second member: one thread's row copy.
        EXPECT_STREQ(test::route_of(*gram_operator(a, scale, nullptr, team)), "over rows") << members;
    }
}

// Columns stored out of row order, with repeated entries and one long enough
// for the general sort: the boosted copy is what boosting between two
// transposes gives.
TEST(BoostedCopy, SameEntriesAsBoostingTheTranspose)
{
    std::mt19937_64 random(11);
    const std::int64_t rows = 50, cols = 6;
    std::vector<test::Entry> entries;
    for (std::int64_t j = 0; j < cols; ++j) {
        const int count = j == 2 ? 120 : static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) {
            const auto row = static_cast<std::int64_t>(random() % rows);
            entries.push_back({row, j, static_cast<double>(random() % 1000) / 8.0});
        }
    }
    const SMat rm = test::csc(rows, cols, entries);
    std::vector<char> boosted(rows, 0);
    for (std::int64_t r = 0; r < rows; r += 3) boosted[static_cast<std::size_t>(r)] = 1;
    const RowBoost boost{boosted, 1000.0};

    auto by_resource = svdTransposeS(rm);
    for (std::int64_t m = 0; m < rows; ++m)
        if (boosted[static_cast<std::size_t>(m)])
            for (auto e = by_resource->pointr[static_cast<std::size_t>(m)]; e < by_resource->pointr[static_cast<std::size_t>(m) + 1]; ++e)
                by_resource->value[static_cast<std::size_t>(e)] *= 1000.0;
    auto expected = svdTransposeS(*by_resource);

    auto copy = boosted_copy(rm, boost);
    EXPECT_EQ(copy->rows, expected->rows);
    EXPECT_EQ(copy->cols, expected->cols);
    EXPECT_EQ(copy->pointr, expected->pointr);
    EXPECT_EQ(copy->rowind, expected->rowind);
    EXPECT_EQ(copy->value, expected->value);
}

}  // namespace
}  // namespace quorl
