// How a run ends early. Every failure is one fixed message on standard error
// and an exit status; code that meets a failure throws `Failure`, and only the
// entry point prints it, so the stages stay testable and no half-built output
// can leak. The message lives in a fixed buffer: reporting that memory ran out
// must not need memory.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace quorl {

inline constexpr int exit_ok = 0;
inline constexpr int exit_input = 1;   // unreadable bundle, no memory, no result
inline constexpr int exit_usage = 2;   // command-line error

class Failure {
public:
    Failure(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int status() const { return status_; }
    const char* message() const { return message_; }

private:
    int status_;
    char message_[512];
};

// Throws a Failure with exit status 1 and a printf-style message.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The out-of-memory report: names the source unit ("quorl", or "str" for the
// token scanning helpers) and the line of the allocation test, quotes errno,
// then clears errno.
Failure out_of_memory_report(const char* unit, unsigned line);

// Throws the out-of-memory report.
[[noreturn]] void out_of_memory(const char* unit, unsigned line);

// Asks for huge pages over the whole 2 MiB pages inside a block that is
// about to be filled, where the system offers them: a first touch of a large
// array then costs a few page faults instead of one per 4 KiB.
void advise_huge_pages(const void* data, std::size_t bytes);

// Sizes the array to n zero-filled elements, with huge pages where that pays.
template <class T>
void resize_array(std::vector<T>& array, std::size_t n)
{
    array.reserve(n);
    advise_huge_pages(array.data(), n * sizeof(T));
    array.resize(n);
}

// A zero-filled array of n elements whose allocation failure gives the
// out-of-memory report for the calling line.
template <class T>
std::vector<T> allocate_array(std::size_t n, const char* unit = "quorl",
                              unsigned line = __builtin_LINE())
{
    try {
        std::vector<T> array;
        resize_array(array, n);
        return array;
    } catch (const std::bad_alloc&) {
        out_of_memory(unit, line);
    } catch (const std::length_error&) {
        out_of_memory(unit, line);
    }
}

}  // namespace quorl
