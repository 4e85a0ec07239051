#include "teleport/gram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "teleport/svd.h"

#include "support/csc.h"
#include "support/dense_svd.h"
#include "support/gram_route.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::csc;
using test::csc_from_rows;
using test::random_csc;
using test::random_with_gap;
using test::to_dense;
using test::with_repeats;
using test::expect_as_dense_svd;

ThreadTeam& lone = test::lone_team();

struct Shape {
    std::int64_t rows, cols;
    bool sorted;  // every column's rows in ascending order, else descending
};

std::vector<double> random_vector(std::size_t size, std::mt19937_64& random)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> v(size);
    for (double& entry : v) entry = unit(random);
    return v;
}

// A literal sparse product, B x (columns to rows) or B' x (rows to columns),
// with each result's sum of term magnitudes beside it: the bound of its
// rounding, whatever the order of the terms.
struct Literal {
    std::vector<double> value, magnitude;
};

Literal literal_product(const SMat& a, double scale, const std::vector<double>& x, bool transposed)
{
    const auto size = static_cast<std::size_t>(transposed ? a.cols : a.rows);
    Literal y{std::vector<double>(size, 0.0), std::vector<double>(size, 0.0)};
    for (std::int64_t j = 0; j < a.cols; ++j) {
        for (auto e = a.pointr[static_cast<std::size_t>(j)]; e < a.pointr[static_cast<std::size_t>(j) + 1]; ++e) {
            const auto r = static_cast<std::size_t>(a.rowind[static_cast<std::size_t>(e)]);
            const double b = scale * a.value[static_cast<std::size_t>(e)];
            const std::size_t to = transposed ? static_cast<std::size_t>(j) : r;
            const double term = b * x[transposed ? r : static_cast<std::size_t>(j)];
            y.value[to] += term;
            y.magnitude[to] += std::fabs(term);
        }
    }
    return y;
}

SMat absolute(SMat a)
{
    for (double& v : a.value) v = std::fabs(v);
    return a;
}

// G x on the side the operator works on, each entry with the bound of its
// rounding: the same products over |B| and |x|.
Literal literal_gram(const SMat& a, double scale, const std::vector<double>& x, bool of_columns)
{
    Literal y = literal_product(a, scale, literal_product(a, scale, x, !of_columns).value, of_columns);
    const SMat magnitudes = absolute(a);
    std::vector<double> size_of_x(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) size_of_x[i] = std::fabs(x[i]);
    const Literal inner = literal_product(magnitudes, std::fabs(scale), size_of_x, !of_columns);
    y.magnitude = literal_product(magnitudes, std::fabs(scale), inner.value, of_columns).value;
    return y;
}

void expect_close(const std::vector<double>& y, const Literal& expected, const std::string& what)
{
    ASSERT_EQ(y.size(), expected.value.size()) << what;
    for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], expected.value[i], 1e-13 * expected.magnitude[i]) << what << " entry " << i;
}

// A vector of G's order over all of A's columns, where G = B'B leaves out
// those without a value, and a literal result of G's order from one over
// them.
std::vector<double> on_columns(const GramOperator& gram, const std::vector<double>& x)
{
    if (!gram.of_columns()) return x;
    std::vector<double> columns(static_cast<std::size_t>(gram.cols()), 0.0);
    gram.held_columns().scatter(x.data(), columns.data());
    return columns;
}

Literal of_order(const GramOperator& gram, const Literal& y)
{
    if (!gram.of_columns()) return y;
    Literal held{std::vector<double>(static_cast<std::size_t>(gram.size())), {}};
    held.magnitude = held.value;
    gram.held_columns().gather(y.value.data(), held.value.data());
    gram.held_columns().gather(y.magnitude.data(), held.magnitude.data());
    return held;
}

TEST(TransposeS, MovesEveryValueWithItsRowAndColumn)
{
    // Column 0 holds rows 2 and 0, column 1 is empty, column 2 holds row 0.
    SMat a = csc(3, 3, {{2, 0, 5}, {0, 0, 6}, {0, 2, 7}});
    ASSERT_EQ(a.pointr, (TeamArray<std::int64_t>{0, 2, 2, 3}));
    auto t = svdTransposeS(a);
    EXPECT_EQ(t->rows, 3);
    EXPECT_EQ(t->cols, 3);
    EXPECT_EQ(t->pointr, (TeamArray<std::int64_t>{0, 2, 2, 3}));
    EXPECT_EQ(t->rowind, (TeamArray<std::int64_t>{0, 2, 0}));
    EXPECT_EQ(t->value, (TeamArray<double>{6, 7, 5}));
    EXPECT_EQ(to_dense(*svdTransposeS(*t)), to_dense(a));
}

// Both routes give the products of the literal ones to rounding, for G x and
// for the product with B or B' that makes the other singular vector, with
// columns in or out of row order, with repeated rows and with columns that
// hold no value; and a second product gives the bits of the first, so that
// no scratch carries over.
TEST(GramOperator, ProductsAsTheLiteralOnes)
{
    std::mt19937_64 random(9);
    const double scale = 0.125;
    const Shape shapes[] = {{60, 12, true}, {60, 12, false}, {12, 60, true}, {12, 60, false}, {300, 300, false}};
    for (Shape shape : shapes) {
        const SMat a = test::with_empty_columns(random_csc(shape.rows, shape.cols, shape.sorted, random), {3}, 1);
        const auto gram = gram_operator(a, scale, nullptr, lone);
        const std::size_t held = HeldColumns(a).count();
        const bool of_columns = held <= static_cast<std::size_t>(a.rows);
        const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
                                 (shape.sorted ? " sorted" : "");
        ASSERT_EQ(gram->of_columns(), of_columns) << what;
        EXPECT_STREQ(test::route_of(*gram), of_columns ? "over blocks" : "over columns") << what;
        const auto size = static_cast<std::size_t>(gram->size());
        ASSERT_EQ(size, of_columns ? held : static_cast<std::size_t>(a.rows)) << what;
        const std::vector<double> x = random_vector(size, random);
        std::vector<double> y(size, -1.0), again(size, -2.0);
        gram->perform_op(x.data(), y.data());
        expect_close(y, of_order(*gram, literal_gram(a, scale, on_columns(*gram, x), of_columns)), what);
        gram->perform_op(x.data(), again.data());
        EXPECT_EQ(again, y) << what;
        EXPECT_EQ(gram->products(), 2u) << what;

        const std::vector<double> other = random_vector(size, random);
        std::vector<double> product(static_cast<std::size_t>(of_columns ? a.rows : a.cols), -1.0);
        gram->other_side(other.data(), product.data());
        expect_close(product, literal_product(a, scale, on_columns(*gram, other), !of_columns), what + ", other side");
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
// The wide matrix is A' stored with other repeats and a stored zero (a
// column that holds a value), row 0 of it boosted.
TEST(GramOperator, DiagonalAddsRepeatedEntriesFirst)
{
    const SMat a = test::csc(4, 3, {{2, 0, 1.5}, {0, 0, 2}, {2, 0, 0.5}, {1, 1, 3}, {1, 1, -3},
                                    {3, 2, 1}, {0, 2, 2}, {3, 2, 1}});
    SMat sorted = a;
    sort_columns_by_row(sorted);
    const SMat wide = test::csc(3, 4, {{0, 0, 1}, {2, 0, 2}, {0, 0, 1}, {1, 1, 0}, {0, 2, 3}, {1, 2, 2},
                                       {0, 2, -1}, {1, 2, -2}, {2, 3, 2}});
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
        {"columns out of order", gram_operator(a, scale, nullptr, lone), "over blocks", {8, 0, 8}},
        {"columns in order", gram_operator(sorted, scale, nullptr, lone), "over blocks", {8, 0, 8}},
        {"wide", gram_operator(wide, scale, nullptr, lone), "over columns", {8, 0, 8}},
        {"rows of A A'", std::make_unique<RowGramOverColumns>(a, scale, nullptr, lone, 1, 1, HeldColumns(a)), "over columns",
         {8, 0, 4, 4}},
        {"boosted", gram_operator(a, scale, &boost, lone), "over blocks", {4000004, 0, 4000004}},
        {"boosted, wide", gram_operator(wide, scale, &boost, lone), "over columns", {8000000, 0, 8}},
        {"boosted, rescaled copy", boosted_gram_operator(gram_operator(sorted, 2.0, nullptr, lone), sorted, boost, lone),
         "over blocks", {4000004, 0, 4000004}},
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

// The operator over the columns adds the diagonal's squares in the partials
// its products use: a diagonal between two products changes neither, and
// itself comes out the same after a product.
TEST(GramOperator, DiagonalBetweenProducts)
{
    std::mt19937_64 random(4);
    const SMat a = random_csc(20, 200, false, random);
    RowGramOverColumns gram(a, 0.25, nullptr, lone, 1, 3, HeldColumns(a));
    const std::vector<double> x = random_vector(20, random);
    std::vector<double> y(20), again(20);
    const Eigen::VectorXd first = gram.diagonal();
    gram.perform_op(x.data(), y.data());
    EXPECT_EQ(gram.diagonal(), first);
    gram.perform_op(x.data(), again.data());
    EXPECT_EQ(again, y);
}

// What the products, the other side and the diagonal give, one after
// another.
std::vector<double> outputs_of(const GramOperator& gram, const std::vector<double>& x,
                               const std::vector<double>& other)
{
    std::vector<double> y(x.size()), z(x.size()), w(static_cast<std::size_t>(gram.of_columns() ? gram.rows() : gram.cols()));
    gram.perform_op(x.data(), y.data());
    gram.perform_op(y.data(), z.data());
    gram.other_side(other.data(), w.data());
    const Eigen::VectorXd d = gram.diagonal();
    y.insert(y.end(), z.begin(), z.end());
    y.insert(y.end(), w.begin(), w.end());
    y.insert(y.end(), d.begin(), d.end());
    return y;
}

// A team's members share the products over the blocks and over the
// columns, with and without a boost (laid on as the copy is built, or onto
// a copy rescaled), and give the bits of one member: the groups, not the
// members, decide every sum. The blocks hold 4, 32 and all 300 rows, in 1
// to 12 groups; the columns list repeated rows out of order.
TEST(GramOperator, TeamGivesTheBitsOfOneMember)
{
    std::mt19937_64 random(11);
    const SMat a = random_csc(300, 40, false, random);
    const SMat wide = random_csc(40, 300, false, random);
    std::vector<char> flags(300, 0);
    for (std::size_t r = 0; r < flags.size(); r += 7) flags[r] = 1;
    const RowBoost boost{flags, 1000.0};
    const double scale = 0.25, boosted_scale = gram_scale(a, lone, &boost);
    const std::vector<double> x = random_vector(40, random), other = random_vector(300, random);
    const HeldColumns every = HeldColumns::every(40), every_wide = HeldColumns::every(300);
    for (int shift : {2, 5, 9}) {
        for (std::size_t groups : {1u, 5u, 12u}) {
            const std::string what = "shift " + std::to_string(shift) + ", " + std::to_string(groups) + " groups";
            const auto plain = outputs_of(ColumnGramOverBlocks(a, scale, nullptr, lone, 1, shift, groups, every), x, other);
            const auto boosted =
                outputs_of(ColumnGramOverBlocks(a, boosted_scale, &boost, lone, 1, shift, groups, every), x, other);
            const auto over_columns = outputs_of(RowGramOverColumns(wide, scale, nullptr, lone, 1, groups, every_wide), x, other);
            const auto boosted_columns =
                outputs_of(RowGramOverColumns(wide, scale, &boost, lone, 1, groups, every_wide), x, other);
            for (unsigned members : {2u, 3u, 8u}) {
                ThreadTeam team(members);
                const std::string on = what + ", " + std::to_string(members) + " members";
                EXPECT_EQ(outputs_of(ColumnGramOverBlocks(a, scale, nullptr, team, members, shift, groups, every), x, other),
                          plain) << on;
                EXPECT_EQ(outputs_of(ColumnGramOverBlocks(a, boosted_scale, &boost, team, members, shift, groups, every), x,
                                     other),
                          boosted) << on;
                ColumnGramOverBlocks rescaled(a, 2 * scale, nullptr, team, members, shift, groups, every);
                rescaled.rescale(boosted_scale, boost);
                EXPECT_EQ(outputs_of(rescaled, x, other), boosted) << on << ", rescaled";
                EXPECT_EQ(outputs_of(RowGramOverColumns(wide, scale, nullptr, team, members, groups, every_wide), x, other),
                          over_columns) << on;
                EXPECT_EQ(outputs_of(RowGramOverColumns(wide, scale, &boost, team, members, groups, every_wide), x, other),
                          boosted_columns) << on;
            }
        }
    }
}

// A boost gives the bits of the matrix whose boosted rows' stored values are
// multiplied in a copy, on both routes and in or out of row order: the
// matrix that boosting rm's transpose and transposing back gives.
TEST(GramOperator, BoostAsTheBoostedMatrix)
{
    std::mt19937_64 random(12);
    for (Shape shape : {Shape{80, 10, true}, Shape{80, 10, false}, Shape{10, 80, false}}) {
        const SMat a = random_csc(shape.rows, shape.cols, shape.sorted, random);
        const test::HandBoost by_hand = test::boost_every(a, 3, 1000.0);
        const RowBoost boost{by_hand.flags, 1000.0};
        const SMat& multiplied = by_hand.multiplied;
        const double scale = gram_scale(a, lone, &boost);
        ASSERT_EQ(scale, gram_scale(multiplied, lone));
        const auto size = static_cast<std::size_t>(std::min(a.rows, a.cols));
        const std::vector<double> x = random_vector(size, random);
        const std::vector<double> other = random_vector(static_cast<std::size_t>(std::max(a.rows, a.cols)), random);
        const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols);
        const auto expected = outputs_of(*gram_operator(multiplied, scale, nullptr, lone), x, other);
        EXPECT_EQ(outputs_of(*gram_operator(a, scale, &boost, lone), x, other), expected) << what;
        EXPECT_EQ(outputs_of(*boosted_gram_operator(gram_operator(a, lone), a, boost, lone), x, other), expected)
            << what << ", from the plain operator";
    }
}

// The SVD over an operator by the solver that knows nothing more of it.
SVDRec plain_svd(const GramOperator& gram) { return rank1_svd(gram, *plain_solver(gram)); }

void expect_same_bits(const SVDRec& svd, const SVDRec& expected, const std::string& what)
{
    EXPECT_EQ(svd.S, expected.S) << what;
    EXPECT_EQ(svd.Ut->storage, expected.Ut->storage) << what;
    EXPECT_EQ(svd.Vt->storage, expected.Vt->storage) << what;
}

// A boosted SVD, laid on as the copy is built or onto the copy of the plain
// SVD's operator, gives the bits of the SVD of the boosted matrix itself, on
// both sides of the dense/Lanczos switch, with columns in or out of order.
TEST(BoostedRows, SameBitsAsTheBoostedMatrix)
{
    std::mt19937_64 random(13);
    for (Shape shape : {Shape{80, 10, true}, Shape{80, 10, false}, Shape{300, 60, true}, Shape{300, 60, false},
                        Shape{60, 300, false}}) {
        SMat a = random_csc(shape.rows, shape.cols, shape.sorted, random);
        const test::HandBoost by_hand = test::boost_every(a, 7, 1000.0);
        const RowBoost boost{by_hand.flags, 1000.0};
        const SMat& multiplied = by_hand.multiplied;
        const SVDRec expected = plain_svd(*gram_operator(multiplied, lone));
        const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols);
        expect_same_bits(plain_svd(*gram_operator(a, gram_scale(a, lone, &boost), &boost, lone)), expected, what);

        auto plain = gram_operator(a, lone);
        plain_svd(*plain);
        EXPECT_EQ(plain->keeps_copy(), a.cols <= a.rows) << what;
        expect_same_bits(plain_svd(*boosted_gram_operator(std::move(plain), a, boost, lone)), expected,
                         what + ", from the plain operator");
    }
}

// The boost multiplies every stored part of a boosted row, so a boosted
// entry is 1000 times the sum of its repeats: the SVD is Eigen's of A with
// those rows multiplied, whether the copy is built for the boost or
// rescaled from the plain SVD's.
TEST(BoostedRows, RepeatedEntriesAddUp)
{
    struct Row {
        const char* what;
        SMat a;
    };
    const Row rows[] = {
        {"2 + 1 in a boosted cell", csc(3, 2, {{0, 0, 2}, {1, 1, 1}, {0, 0, 1}})},
        {"2 - 2 in a boosted cell", csc(3, 2, {{0, 0, 2}, {1, 0, 1}, {0, 0, -2}, {1, 1, 3}, {0, 1, 1}})},
        {"dense route, in order", with_repeats(to_dense(random_with_gap(60, 12, 31)), true, 31)},
        {"dense route", with_repeats(to_dense(random_with_gap(60, 12, 32)), false, 32)},
        {"Lanczos route, in order", with_repeats(to_dense(random_with_gap(200, 50, 33)), true, 33)},
        {"Lanczos route", with_repeats(to_dense(random_with_gap(200, 50, 34)), false, 34)},
        {"Lanczos route, wide", with_repeats(to_dense(random_with_gap(50, 200, 35)), false, 35)},
    };
    for (const Row& row : rows) {
        const SMat& a = row.a;
        std::vector<char> flags(static_cast<std::size_t>(a.rows), 0);
        Eigen::MatrixXd dense = to_dense(a);
        for (Eigen::Index r = 0; r < a.rows; r += 3) {
            flags[static_cast<std::size_t>(r)] = 1;
            dense.row(r) *= 1000.0;
        }
        const RowBoost boost{flags, 1000.0};
        expect_as_dense_svd(plain_svd(*gram_operator(a, gram_scale(a, lone, &boost), &boost, lone)), dense, row.what);
        auto plain = gram_operator(a, lone);
        plain_svd(*plain);
        expect_as_dense_svd(plain_svd(*boosted_gram_operator(std::move(plain), a, boost, lone)), dense,
                            std::string(row.what) + ", from the plain operator");
    }
}

// The guide's product is R'R x + weight (d . x) d to rounding, R its rows
// scaled, and the same bits on every team: a matrix wide enough for its
// passes and its vectors to be shared among eight members, its columns
// listing repeated rows out of order.
TEST(GramGuide, ProductAsTheLiteralOneOnEveryTeam)
{
    std::mt19937_64 random(23);
    const std::int64_t rows = 3000, cols = 30000;
    const SMat r = random_csc(rows, cols, false, random);
    const double scale = 0.5, weight = 3.0;
    Eigen::VectorXd d = Eigen::VectorXd::Map(random_vector(cols, random).data(), cols);
    d.normalize();
    const std::vector<double> x = random_vector(cols, random);
    std::vector<long double> dots(rows, 0.0L), literal(cols, 0.0L);
    const auto row_of = [&](std::int64_t e) { return static_cast<std::size_t>(r.rowind[static_cast<std::size_t>(e)]); };
    const auto value_of = [&](std::int64_t e) { return scale * r.value[static_cast<std::size_t>(e)]; };
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); ++j)
        for (auto e = r.pointr[j]; e < r.pointr[j + 1]; ++e) dots[row_of(e)] += static_cast<long double>(value_of(e)) * x[j];
    long double along = 0.0L;
    for (std::size_t j = 0; j < x.size(); ++j) along += static_cast<long double>(d[static_cast<Eigen::Index>(j)]) * x[j];
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); ++j) {
        literal[j] = weight * along * d[static_cast<Eigen::Index>(j)];
        for (auto e = r.pointr[j]; e < r.pointr[j + 1]; ++e) literal[j] += value_of(e) * dots[row_of(e)];
    }
    std::vector<double> alone(x.size());
    GramGuide(r, scale, d, weight, lone).perform_op(x.data(), alone.data());
    for (std::size_t j = 0; j < alone.size(); ++j)
        ASSERT_NEAR(alone[j], static_cast<double>(literal[j]), 1e-12 * (1.0 + std::fabs(alone[j]))) << j;
    for (unsigned members : {2u, 3u, 8u}) {
        ThreadTeam team(members);
        const GramGuide guide(r, scale, d, weight, team);
        std::vector<double> y(x.size());
        guide.perform_op(x.data(), y.data());
        guide.perform_op(x.data(), y.data());
        EXPECT_EQ(y, alone) << members << " members";
        EXPECT_EQ(guide.products(), 2u);
    }
}

// A copy whose scaled values lost bits below the normal range cannot give
// back the matrix's own values, so it is built afresh for the boost: here a
// weight of 1.2e-10 beside one of 1e300 scales to a subnormal, and boosted it
// would be normal.
TEST(BoostedRows, CopyRescaledOnlyWhereItsScalingDividesBack)
{
    const std::vector<char> flags = {0, 1};
    const RowBoost boost{flags, 1000.0};
    for (double small : {1.2345678901234567e-10, 0.1}) {
        SMat a = csc_from_rows({{1e300}, {small}}, 1);
        auto plain = gram_operator(a, lone);
        ASSERT_TRUE(plain->keeps_copy()) << small;
        EXPECT_EQ(divides_back(a, plain->scale(), lone), small == 0.1) << small;
        expect_same_bits(plain_svd(*boosted_gram_operator(std::move(plain), a, boost, lone)),
                         plain_svd(*gram_operator(a, gram_scale(a, lone, &boost), &boost, lone)), std::to_string(small));
    }
}

// Groups: none beyond a member's work or the partials' share of the
// traffic, and at most 16.
TEST(GramOperator, GroupsFollowTheMatrix)
{
    if (small_limits) GTEST_SKIP() << "the fuzz build's groups are small";
    const std::size_t member = ThreadTeam::entries_per_member;
    const struct {
        std::size_t entries, size, groups;
    } rows[] = {{0, 10, 1}, {member - 1, 10, 1}, {2 * member, 10, 2}, {10'000'000, 100'000, 16},
                {10'000'000, 1'000'000, 3}, {1'000'000'000, 10, 16}};
    for (const auto& row : rows)
        EXPECT_EQ(groups_for(row.entries, row.size), row.groups) << row.entries << " entries, " << row.size;
}

}  // namespace
}  // namespace quorl
