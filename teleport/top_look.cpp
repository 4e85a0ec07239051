#include "teleport/top_look.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/failure.h"
#include "core/limits.h"
#include "teleport/team_vector.h"

namespace quorl {
namespace {

// The space's most vectors, and the Ritz vectors a restart keeps. The fuzz
// build restarts even on small inputs.
constexpr Eigen::Index most_vectors = small_limits ? 4 : 10;
constexpr Eigen::Index kept_vectors = small_limits ? 2 : 4;

// The Lanczos vectors V, each a column, one more than the space holds for
// the next, and the projection T = V' A V of the space.
class LookSpace {
public:
    LookSpace(const SymmetricOperator& op, ThreadTeam& team)
        : op_(op), n_(op.size()), vectors_(team, static_cast<std::size_t>(n_), most_vectors + 1),
          v_(n_, most_vectors + 1), t_(Eigen::MatrixXd::Zero(most_vectors + 1, most_vectors + 1))
    {
    }

    Eigen::Index size() const { return k_; }
    bool full() const { return k_ == most_vectors; }

    // The first vector, start made a unit; false where it has no length.
    bool begin(const Eigen::VectorXd& start)
    {
        double* v = column(0);
        const double norm = std::sqrt(vectors_.sum([&](std::size_t i) {
            v[i] = start[Eigen::Index(i)];
            return v[i] * v[i];
        }));
        if (!(norm > 0.0) || !std::isfinite(norm)) return false;
        vectors_.each([&](std::size_t i) { v[i] = v[i] / norm; });
        k_ = 0;
        return true;
    }

    // A product of the space's newest vector v_k, less its parts along
    // the space, is the next vector, and its coefficients go into T; the
    // norm of that rest. The parts along the vectors that T couples to v_k
    // (the one before, or after a restart the kept ones) and along v_k
    // itself come off first, as Lanczos's recurrence takes them; then the
    // parts along the whole space, once, for the rounding.
    double expand()
    {
        const Eigen::Index k = k_;
        const double* v = v_.data();
        const auto n = static_cast<std::size_t>(n_);
        const double* vk = column(k);
        double* w = column(k + 1);
        op_.perform_op(vk, w);
        double coupling[most_vectors + 1];
        Eigen::Index first_coupled = k;
        for (Eigen::Index c = k; c-- > 0;) {
            coupling[c] = t_(c, k);
            if (coupling[c] != 0.0) first_coupled = c;
        }
        subtract(w, coupling, first_coupled, k);
        const double alpha = vectors_.dot(vk, w);
        double along[most_vectors + 1];
        vectors_.sums(
            static_cast<std::size_t>(k + 1),
            [&](std::size_t s, std::size_t i) {
                if (s == 0) w[i] = w[i] - alpha * vk[i];
                return v[s * n + i] * w[i];
            },
            along);
        subtract(w, along, 0, k + 1);
        const double beta = vectors_.norm(w);
        t_(k, k) = alpha + along[k];
        for (Eigen::Index c = 0; c < k; ++c) t_(c, k) = t_(k, c) = t_(c, k) + along[c];
        if (beta > 0.0 && std::isfinite(beta)) vectors_.each([&](std::size_t i) { w[i] = w[i] / beta; });
        ++k_;
        t_(k_ - 1, k_) = t_(k_, k_ - 1) = beta;
        beta_ = beta;
        return beta;
    }

    // The Ritz pairs of T, smallest first.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz() const
    {
        return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(t_.topLeftCorner(k_, k_));
    }

    // The space becomes its leading Ritz vectors, then the next vector.
    void restart(const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>& ritz)
    {
        const Eigen::MatrixXd y = ritz.eigenvectors().rightCols(kept_vectors).rowwise().reverse();
        const Eigen::Index k = k_;
        double* v = v_.data();
        const auto n = static_cast<std::size_t>(n_);
        each_block([&](std::size_t first, std::size_t end) {
            double kept[kept_vectors][block_entries] = {};
            combine(first, end, y, k, kept_vectors, kept);
            for (Eigen::Index s = 0; s < kept_vectors; ++s)
                std::copy(kept[s], kept[s] + (end - first), v + std::size_t(s) * n + first);
            std::copy(v + std::size_t(k) * n + first, v + std::size_t(k) * n + end,
                      v + std::size_t(kept_vectors) * n + first);
        });
        t_.setZero();
        for (Eigen::Index s = 0; s < kept_vectors; ++s) {
            t_(s, s) = ritz.eigenvalues()[k - 1 - s];
            t_(s, kept_vectors) = t_(kept_vectors, s) = beta_ * y(k - 1, s);
        }
        k_ = kept_vectors;
    }

    // V y over the space.
    template <class Y>
    Eigen::VectorXd combination(const Y& y) const
    {
        Eigen::VectorXd u(n_);
        each_block([&](std::size_t first, std::size_t end) {
            double into[1][block_entries] = {};
            combine(first, end, y, k_, 1, into);
            std::copy(into[0], into[0] + (end - first), u.data() + first);
        });
        return u;
    }

private:
    // The loops over the vectors take blocks of entries, a vector at a time,
    // so that each entry's terms come in their order but the entries of a
    // block do not wait for each other.
    static constexpr std::size_t block_entries = 256;

    double* column(Eigen::Index c) { return v_.col(c).data(); }

    template <class Body>
    void each_block(Body body) const
    {
        vectors_.each_range([&](std::size_t first, std::size_t end) {
            for (std::size_t b = first; b < end; b += block_entries) body(b, std::min(end, b + block_entries));
        });
    }

    // into[s][i - first] += the sum over c < k of v_c[i] y(c, s), for s <
    // count and i in the block [first, end), c in order.
    template <class Y, class Into>
    void combine(std::size_t first, std::size_t end, const Y& y, Eigen::Index k, Eigen::Index count, Into& into) const
    {
        const auto n = static_cast<std::size_t>(n_);
        for (Eigen::Index s = 0; s < count; ++s)
            for (Eigen::Index c = 0; c < k; ++c) {
                const double* vc = v_.data() + std::size_t(c) * n;
                const double ycs = y(c, s);
                for (std::size_t i = first; i < end; ++i) into[s][i - first] = into[s][i - first] + vc[i] * ycs;
            }
    }

    // w less the sum over c in [from, to) of along[c] v_c, c in order.
    void subtract(double* w, const double* along, Eigen::Index from, Eigen::Index to) const
    {
        const auto n = static_cast<std::size_t>(n_);
        each_block([&](std::size_t first, std::size_t end) {
            for (Eigen::Index c = from; c < to; ++c) {
                const double* vc = v_.data() + std::size_t(c) * n;
                for (std::size_t i = first; i < end; ++i) w[i] = w[i] - along[c] * vc[i];
            }
        });
    }

    const SymmetricOperator& op_;
    Eigen::Index n_;
    TeamVectors vectors_;
    Eigen::MatrixXd v_, t_;
    Eigen::Index k_ = 0;
    double beta_ = 0.0;  // the norm of the last rest, before it was made a unit
};

TopLook look(const SymmetricOperator& op, ThreadTeam& team, double tolerance, int most_products, int pairs)
{
    TopLook top;
    if (op.size() == 0) return top;
    LookSpace space(op, team);
    if (!space.begin(fixed_start(op.size()))) return top;
    for (int products = 0; products < most_products; ++products) {
        const double beta = space.expand();
        if (!std::isfinite(beta)) return top;
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz = space.ritz();
        if (ritz.info() != Eigen::Success) return top;
        const Eigen::Index k = space.size();
        const double theta = ritz.eigenvalues()[k - 1];
        // A Ritz pair's residual is beta times its vector's last entry; a
        // space that holds the whole order, or that A maps into itself,
        // holds exact pairs.
        bool settled = k >= pairs;
        for (Eigen::Index p = 0; p < std::min<Eigen::Index>(pairs, k); ++p)
            settled = settled && beta * std::fabs(ritz.eigenvectors()(k - 1, k - 1 - p)) <= tolerance * theta;
        if (settled || beta == 0.0 || k == op.size()) {
            if (!(theta > 0.0)) return top;
            top.value = theta;
            if (pairs > 1 && k > 1) top.second = ritz.eigenvalues()[k - 2];
            top.vector = space.combination(ritz.eigenvectors().col(k - 1));
            return top;
        }
        if (space.full()) space.restart(ritz);
    }
    return top;
}

}  // namespace

double TopLook::second_share() const
{
    if (!(value > 0.0)) return 0.0;
    return std::clamp(second / value, 0.0, 1.0);
}

TopLook top_look(const SymmetricOperator& op, ThreadTeam& team, double tolerance, int most_products, int pairs)
{
    // The look's working memory, one allocation site.
    return with_memory_report([&] { return look(op, team, tolerance, most_products, pairs); });
}

Eigen::VectorXd fixed_start(Eigen::Index size)
{
    Eigen::VectorXd v(size);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (Eigen::Index i = 0; i < size; ++i) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        v[i] = static_cast<double>(z >> 11) * 0x1p-53 - 0.5;
    }
    return v;
}

}  // namespace quorl
