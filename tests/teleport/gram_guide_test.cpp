#include "teleport/gram_guide.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "teleport/svd.h"

#include "support/csc.h"
#include "support/dense_svd.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::expect_as_dense_svd;
using test::random_with_gap;
using test::to_dense;

ThreadTeam& lone = test::lone_team();

// A guide to a's Gram operator `gram`: the Gram matrix of `part` at gram's
// scale plus weight times the unit vector of equal entries, outer itself.
std::unique_ptr<GramGuide> guide_of(const SMat& part, const GramOperator& gram, double weight)
{
    const Eigen::Index order = gram.size();
    return std::make_unique<GramGuide>(part, gram.scale(),
                                       Eigen::VectorXd::Constant(order, 1.0 / std::sqrt(static_cast<double>(order))),
                                       weight, lone);
}

// A nearly diagonal A whose Gram matrix's two leading eigenvalues stand
// 10 % apart, the others well below.
SMat close_top()
{
    std::vector<test::Entry> entries = {{0, 0, 1.0}, {1, 1, std::sqrt(0.9)}};
    for (std::int64_t j = 2; j < 60; ++j) entries.push_back({j, j, std::sqrt(0.5 / static_cast<double>(j))});
    for (std::int64_t j = 0; j + 1 < 60; ++j) entries.push_back({j + 1, j, 0.01});
    return test::csc(60, 60, entries);
}

// The guided solver through the SVD, by each of its exits, each answer
// Eigen's: G itself as its guide settles at the tolerance in a few products
// (from the look's start within 1e-5, each correction gains about a
// thousandfold: five with the check's), and so does another matrix, in
// more; where G's top stands close that matrix guides it too poorly, so
// that it runs out of products and the check refuses its answer to Lanczos;
// a guide whose top is 0 gives it no start, and Lanczos answers.
TEST(GuidedSolver, EveryExitThroughTheSvdGivesEigensAnswer)
{
    const SMat a = random_with_gap(300, 60, 16), close = close_top();
    const SMat other = random_with_gap(100, 60, 17);
    const SMat nothing = test::csc(100, 60, {});
    struct Row {
        const char* what;
        const SMat& a;
        const SMat& part;
        double weight;
        GuidedExit exit;
        bool guided_answer;  // the check takes the search's answer, else Lanczos's
    };
    const Row rows[] = {
        {"G itself", a, a, 0.0, GuidedExit::settled, true},
        {"another matrix", a, other, 0.0, GuidedExit::settled, true},
        {"another matrix and a rank-1 term", a, other, 30.0, GuidedExit::settled, true},
        {"another matrix, G's top close", close, other, 0.0, GuidedExit::out_of_steps, false},
        {"a zero guide", a, nothing, 0.0, GuidedExit::no_start, false},
    };
    for (const Row& row : rows) {
        const std::unique_ptr<GramOperator> gram = gram_operator(row.a, lone);
        const GuidedSolver solver(guide_of(row.part, *gram, row.weight), lone);
        SvdTrace trace;
        expect_as_dense_svd(rank1_svd(*gram, solver, &trace), to_dense(row.a), row.what);
        EXPECT_STREQ(exit_name(solver.last_exit()), exit_name(row.exit)) << row.what;
        EXPECT_EQ(trace.accepted, row.guided_answer ? &solver : solver.fallback()) << row.what;
        EXPECT_FALSE(trace.power_iteration) << row.what;
        if (&row.part == &row.a) {
            EXPECT_LE(gram->products(), 5u) << row.what;
        }
    }
}

// The search itself, by the exits its bounds make: with no tolerance it
// reaches the rounding of its products, where the residual stops halving,
// and its vector is Eigen's; with no correction steps it finds no new
// direction; with one product it is out of steps at once; a start of
// another order gives it none.
TEST(GuidedSearch, EachBoundEndsTheSearch)
{
    const SMat a = random_with_gap(300, 60, 18);
    const SMat other = random_with_gap(100, 60, 19);
    const std::unique_ptr<GramOperator> gram = gram_operator(a, lone);
    const std::unique_ptr<GramGuide> guide = guide_of(other, *gram, 0.0);
    const TopLook top = top_look(*guide, lone, 1e-3, 1000);
    Eigen::JacobiSVD<Eigen::MatrixXd> reference(to_dense(a) * gram->scale(), Eigen::ComputeThinV);
    const double lambda = reference.singularValues()(0) * reference.singularValues()(0);
    const Eigen::VectorXd top_vector = reference.matrixV().col(0);
    struct Row {
        const char* what;
        Eigen::VectorXd start;
        GuidedSearch search;
        GuidedExit exit;
    };
    const Row rows[] = {
        {"no tolerance", top.vector, {0.0, 1e-11 * lambda, 200, 40}, GuidedExit::stopped_halving},
        {"no correction steps", top.vector, {0.0, 0.0, 200, 0}, GuidedExit::no_direction},
        {"one product", top.vector, {0.0, 0.0, 1, 40}, GuidedExit::out_of_steps},
        {"a start of another order", Eigen::VectorXd::Ones(59), {0.0, 0.0, 200, 40}, GuidedExit::no_start},
    };
    for (const Row& row : rows) {
        const GuidedResult result = guided_search(*gram, *guide, row.start, row.search);
        EXPECT_STREQ(exit_name(result.exit), exit_name(row.exit)) << row.what;
        if (row.exit == GuidedExit::no_start) {
            EXPECT_EQ(result.vector.size(), 0) << row.what;
            continue;
        }
        ASSERT_EQ(result.vector.size(), gram->size()) << row.what;
        if (row.exit == GuidedExit::stopped_halving) {
            EXPECT_NEAR(std::fabs(result.vector.dot(top_vector)), 1.0, 1e-12) << row.what;
        }
    }
}

// A Gram operator whose every product is NaN, as no real one's is.
class NotFiniteGram final : public GramOperator {
public:
    explicit NotFiniteGram(const SMat& a) : GramOperator(a, true, HeldColumns(a), lone) {}
    double scale() const override { return 1.0; }
    bool of_columns() const override { return true; }
    void other_side(const double*, double*) const override {}
    Eigen::VectorXd diagonal() const override { return Eigen::VectorXd::Ones(size()); }
    std::size_t walked_bytes() const override { return 1; }

private:
    void product(const double*, double* y) const override
    {
        std::fill(y, y + size(), std::numeric_limits<double>::quiet_NaN());
    }
};

// Where not even the first Ritz pair is finite the search has no candidate
// to hand to the check: it ends with no direction and an empty vector, not
// the room it had made for one.
TEST(GuidedSearch, NoFiniteRitzPairGivesNoCandidate)
{
    const SMat a = random_with_gap(100, 40, 20);
    const NotFiniteGram gram(a);
    const std::unique_ptr<GramGuide> guide = guide_of(a, gram, 0.0);
    const GuidedResult result =
        guided_search(gram, *guide, Eigen::VectorXd::Ones(gram.size()), {0.0, 0.0, 20, 40});
    EXPECT_STREQ(exit_name(result.exit), exit_name(GuidedExit::no_direction));
    EXPECT_EQ(result.vector.size(), 0);
}

// The search's vector work is shared on the team as its products are, and
// its vector is the bits of one member's: G of an order that pays for
// eight members, each correction its full count of the guide's products.
TEST(GuidedSearch, SameBitsOnEveryTeam)
{
    std::mt19937_64 random(29);
    const SMat a = test::random_csc(60000, 30000, true, random);
    const auto order = static_cast<Eigen::Index>(HeldColumns(a).count());
    const SMat part = test::random_csc(3000, order, false, random);
    const GuidedSearch search{0.0, 0.0, 4, 12};
    const Eigen::VectorXd start = Eigen::VectorXd::LinSpaced(order, 1.0, 2.0);
    GuidedResult alone;
    for (unsigned members : {1u, 2u, 3u, 8u}) {
        ThreadTeam team(members);
        const std::unique_ptr<GramOperator> gram = gram_operator(a, team);
        const GramGuide guide(part, gram->scale(), start.normalized(), 2.0, team);
        GuidedResult result = guided_search(*gram, guide, start, search);
        EXPECT_STREQ(exit_name(result.exit), exit_name(GuidedExit::out_of_steps)) << members << " members";
        EXPECT_EQ(guide.products(), 36u) << members << " members";
        if (members == 1) alone = std::move(result);
        else EXPECT_TRUE(result.vector == alone.vector) << members << " members";
    }
    EXPECT_EQ(alone.vector.size(), order);
}

}  // namespace
}  // namespace quorl
