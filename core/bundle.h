// The query bundle: one text file of ten lines that an upstream stage writes
// for one query.
//
//   1  resource names                 6  resources close to the query
//   2  binary vectors (hit positions) 7  terms close to the query
//   3  rm stored values               8  am stored values
//   4  rm row indices                 9  am row indices
//   5  rm column starts              10  am column starts (n + 1)
//
// Tokens are separated by single spaces; a line may end with one space before
// its newline, and the tenth line needs no newline. Every line must hold
// exactly the tokens its layout declares, and both matrices must be well
// formed; anything else is refused with a message and exit status 1.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "core/line_source.h"
#include "core/smat.h"
#include "core/thread_team.h"

namespace quorl {

// Takes the binary-vector line (line 2) as the reader meets it, for the
// hitscores. `prepare` runs once the resource count is known, before line 2 is
// read, so that its allocations fail before a missing line 2 is reported;
// `scan` receives line 2 whole, newline included, before line 3 is read, and
// the run's team.
class BinaryVectorScan {
public:
    virtual void prepare(std::size_t n) = 0;
    virtual void scan(std::string_view line, ThreadTeam& team) = 0;

protected:
    ~BinaryVectorScan() = default;
};

struct ReadOptions {
    BinaryVectorScan* binary_vectors = nullptr;  // none: line 2 is read and not looked at
    bool rm_entries = true;                      // keep rm's stored values, else only check them
};

struct Bundle {
    std::unique_ptr<char, FreeDeleter> names_text;  // line 1, the storage of `names`
    std::vector<std::string_view> names;            // n names in resource-index order
    SMat rm;                                        // n x terms
    std::vector<std::size_t> close_resources;       // line 6
    std::vector<std::size_t> close_terms;           // line 7
    SMat am;                                        // n x n, row = link source

    std::size_t n() const { return names.size(); }
};

// Reads a bundle from an open file, which stays open, sharing its long lines
// among the members of `team` that they pay for.
Bundle read_bundle(std::FILE* file, const ReadOptions& options, ThreadTeam& team);

// Opens, reads and closes the bundle at `path`.
Bundle read_bundle_file(const char* path, const ReadOptions& options, ThreadTeam& team);

// Refuses, with the reader's message, a bundle built in memory instead of
// read that has no resources. Its rm, then its am, go through check_smat as
// the reader's do.
void require_resources(std::size_t n);

}  // namespace quorl
