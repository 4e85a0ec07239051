// The tests' reference for the rank-1 SVD: Eigen's dense JacobiSVD.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/smat.h"
#include "teleport/svd.h"

#include "support/csc.h"

namespace quorl::test {

// A as a dense matrix, its repeated entries added up.
inline Eigen::MatrixXd to_dense(const SMat& a)
{
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(a.rows, a.cols);
    for (std::int64_t j = 0; j < a.cols; ++j)
        for (auto e = a.pointr[static_cast<std::size_t>(j)]; e < a.pointr[static_cast<std::size_t>(j) + 1]; ++e)
            d(a.rowind[static_cast<std::size_t>(e)], j) += a.value[static_cast<std::size_t>(e)];
    return d;
}

// |sigma u_i| and |sigma v_j| against expected values, to 1e-10 of the largest.
inline void expect_magnitudes(const SVDRec& r, const Eigen::VectorXd& left, const Eigen::VectorXd& right,
                              const std::string& what)
{
    const double left_scale = left.cwiseAbs().maxCoeff(), right_scale = right.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < left.size(); ++i)
        ASSERT_NEAR(std::fabs(r.S[0] * r.Ut->value[0][i]), std::fabs(left[i]), 1e-10 * left_scale)
            << what << " row " << i;
    for (Eigen::Index j = 0; j < right.size(); ++j)
        ASSERT_NEAR(std::fabs(r.S[0] * r.Vt->value[0][j]), std::fabs(right[j]), 1e-10 * right_scale)
            << what << " column " << j;
}

// r against Eigen's dense SVD of `dense` times factor.
inline void expect_as_dense_svd(const SVDRec& r, const Eigen::MatrixXd& dense, const std::string& what,
                                double factor = 1.0)
{
    Eigen::JacobiSVD<Eigen::MatrixXd> reference(dense, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const double sigma = reference.singularValues()(0) * factor;
    ASSERT_EQ(r.d, 1);
    ASSERT_EQ(r.Ut->cols, dense.rows());
    ASSERT_EQ(r.Vt->cols, dense.cols());
    EXPECT_NEAR(r.S[0], sigma, 1e-12 * sigma) << what;
    expect_magnitudes(r, sigma * reference.matrixU().col(0), sigma * reference.matrixV().col(0), what);
}

// A dominant rank-1 part on a random sparse pattern, plus noise: the top
// singular value stands well apart from the next.
inline SMat random_with_gap(std::int64_t rows, std::int64_t cols, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), coin(0.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(rows)), y(static_cast<std::size_t>(cols));
    for (double& v : x) v = 1.0 + coin(random);
    for (double& v : y) v = 1.0 + coin(random);
    std::vector<std::vector<double>> m(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(cols)));
    for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < y.size(); ++j)
            if (coin(random) < 0.3) m[i][j] = x[i] * y[j] + 0.3 * unit(random);
    return test::csc_from_rows(m, cols);
}

// `dense` stored with repeats: each non-zero entry as two parts that add up
// to it, some zero entries as two that cancel, and each column's entries in
// ascending row order (`sorted`) or shuffled, so that the repeats of a row
// need not be adjacent.
inline SMat with_repeats(const Eigen::MatrixXd& dense, bool sorted, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> part(-2.0, 2.0);
    std::vector<Entry> entries;
    for (Eigen::Index j = 0; j < dense.cols(); ++j) {
        std::vector<Entry> column;
        for (Eigen::Index i = 0; i < dense.rows(); ++i) {
            const double p = part(random), v = dense(i, j);
            if (v != 0.0) {
                column.push_back({i, j, p});
                column.push_back({i, j, v - p});
            } else if ((i + j) % 4 == 0) {
                column.push_back({i, j, p});
                column.push_back({i, j, -p});
            }
        }
        if (!sorted) std::shuffle(column.begin(), column.end(), random);
        entries.insert(entries.end(), column.begin(), column.end());
    }
    return csc(dense.rows(), dense.cols(), entries);
}

}  // namespace quorl::test
