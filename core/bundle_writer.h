// Writes a query bundle that the reader reads back to the same arrays: the
// names, line 2 as given, both matrices with their entries in stored order,
// every value in the fewest digits that read back to the same double.
#pragma once

#include <cstdio>
#include <string_view>

#include "core/bundle.h"

namespace quorl {

// Writes the ten lines of `bundle` to `out`, with `binary_vectors` (the n
// vectors of line 2, each followed by a space) as line 2. The names are
// tokens (not empty, without a space or a newline), line 2 holds no newline,
// rm has at least one column and both matrices pass check_smat, as the
// reader's products do. rm's line 5 lists its column starts without the
// last, which the reader sets to the number of values. False when the
// output could not be written.
bool write_bundle(std::FILE* out, const Bundle& bundle, std::string_view binary_vectors);

// Writes the bundle to a new file beside `path`, flushed and synced, and
// renames it over `path`, so that whatever fails, `path` holds the old file
// whole or the new one whole; a link at `path` is replaced, never written
// through. An old regular file's permission bits are kept. 0, or the errno
// of the step that failed, the new file then removed.
int write_bundle_file(const char* path, const Bundle& bundle, std::string_view binary_vectors);

}  // namespace quorl
