// A guide to the dominant eigenvector of a Gram matrix G = B'B: a matrix C
// close to G whose products cost little, and the search for G's dominant
// eigenvector that it guides, for the rank-1 SVD (teleport/svd.h).
//
// C is the Gram matrix of the few rows of B that dominate G, plus weight
// d d' for what the other rows add, roughly. The search is Spectra's
// Davidson framework (Spectra::JDSymEigsBase), whose correction step is
// ours: each step solves the correction equation with C in G's place,
//
//     (I - u u') (C - theta I) (I - u u') t = -(G u - theta u),   t orthogonal to u,
//
// roughly, by Eigen's MINRES over C's products, and Spectra adds t to its
// search space at the cost of one product of G and takes the Rayleigh-Ritz
// pair there as the next (theta, u). Where C stands close to G, each product
// of G cuts the residual by about C's distance from G over G's gap between
// its two leading eigenvalues, far more than a Lanczos step does where that
// gap is small. Nothing here depends on a team's size: the products share
// their work as their operators do, the rest runs on one thread.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

#include "teleport/gram.h"

namespace quorl {

class GramGuide final : public SymmetricOperator {
public:
    // C = part + weight d d', d a unit vector of part's order.
    GramGuide(std::unique_ptr<GramOperator> part, std::vector<double> direction, double weight);

    Eigen::Index size() const override { return part_->size(); }
    void perform_op(const double* x, double* y) const override;
    // The products made so far.
    std::size_t products() const { return part_->products(); }
    // The bytes of values and indices a product walks, to weigh its cost
    // against G's.
    std::size_t walked_bytes() const { return part_->walked_bytes(); }

private:
    std::unique_ptr<GramOperator> part_;
    Eigen::VectorXd direction_;
    double weight_;
};

// How far the guided search goes.
struct GuidedSearch {
    double tolerance = 0.0;   // Spectra ends the search at a residual of at most this
    double acceptable = 0.0;  // the search ends too at a residual of at most this that no longer halves
                              // from one step to the next: the rounding of the products holds it there
    int steps = 0;            // at most this many products of G
    int correction_steps = 0; // each correction at most this many products of the guide
};

// G's dominant eigenvector by Spectra's Davidson framework with the guide's
// correction, from `start` (roughly C's dominant eigenvector), as far as
// `search` says. The last Ritz vector, unchecked, or none where Spectra
// refuses the operator.
Eigen::VectorXd guided_top_eigenvector(const GramOperator& gram, const GramGuide& guide, const Eigen::VectorXd& start,
                                       const GuidedSearch& search);

}  // namespace quorl
