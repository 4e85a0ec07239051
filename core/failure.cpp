/*
 * Formats failure messages into fixed buffers and throws them; reallocate goes through
 * out_of_memory, which throws what out_of_memory_report builds. A separate helper asks the system
 * for huge pages.
 */
#include "core/failure.h"

#include <cstdint>
#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorl {

Failure::Failure(int status, const char* format, ...) : status_(status)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
}

void fail(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed through %s, so that a percent sign already in the text is not read as a format.
    throw Failure(exit_input, "%s", text);
}

Failure out_of_memory_report(unsigned line)
{
    const char* cause = errno == 0 ? "None" : std::strerror(errno);
    Failure report(exit_input, "[ERROR] (quorl:%u: errno: %s) Out of memory.\n", line, cause);
    report.for_want_of_memory();
    errno = 0;
    return report;
}

void out_of_memory(unsigned line) { throw out_of_memory_report(line); }

void* reallocate(void* block, std::size_t bytes, unsigned line)
{
    void* grown = std::realloc(block, bytes);
    if (grown == nullptr) out_of_memory(line);
    return grown;
}

void advise_huge_pages(const void* data, std::size_t bytes)
{
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds inwards to whole 2 MiB pages: 6 MiB starting at 3 MiB give the range 4 to 8 MiB. A
    // block without a whole page is skipped.
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quorl
