// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/bundle.h"
#include "core/failure.h"

namespace quorl::test {

inline Bundle read_text(const std::string& text, const ReadOptions& options = {})
{
    std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) throw std::runtime_error("fmemopen failed");
    try {
        Bundle bundle = read_bundle(file, options);
        std::fclose(file);
        return bundle;
    } catch (...) {
        std::fclose(file);
        throw;
    }
}

// The message of the Failure that f throws, or "" when it throws none.
template <class F>
std::string failure_of(F f)
{
    try {
        f();
    } catch (const Failure& failure) {
        return failure.message();
    }
    return "";
}

}  // namespace quorl::test

namespace quorl::test {

// A compressed-column matrix holding the non-zero entries of rows.
inline SMat sparse_from_rows(const std::vector<std::vector<double>>& rows, std::int64_t cols)
{
    SMat m;
    m.rows = static_cast<std::int64_t>(rows.size());
    m.cols = cols;
    m.pointr.push_back(0);
    for (std::int64_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            double v = rows[i][static_cast<std::size_t>(j)];
            if (v == 0.0) continue;
            m.rowind.push_back(static_cast<std::int64_t>(i));
            m.value.push_back(v);
        }
        m.pointr.push_back(static_cast<std::int64_t>(m.value.size()));
    }
    m.vals = static_cast<std::int64_t>(m.value.size());
    return m;
}

}  // namespace quorl::test
