// How a run ends early. Every failure is one fixed message on standard error
// and an exit status; code that meets a failure throws `Failure`, and only the
// driver prints it, so the stages stay testable and no half-built output can
// leak. The message lives in a fixed buffer: reporting that memory ran out
// must not need memory.
//
// Running out of memory. Every allocation whose failure the run tests is made
// in one of two ways:
//
//  - Reported: a failure ends the run with the out-of-memory report, which
//    names the line of the call that asked for the memory (each helper takes
//    its caller's line by default):
//      allocate_array<T>(n)        a zero-filled vector;
//      allocate_team_array<T>(n)   a vector left for a thread team to fill;
//      reallocate(block, bytes)    a C block, made (block null) or grown;
//      with_memory_report(f)       whatever f allocates: a copy, a sort's
//                                  scratch, a solver's vectors.
//  - Tried: try_allocate_array(array, n) returns false instead, where the
//    caller decides what the failure means: the matrix factories (svdNewSMat,
//    svdNewDMat) return no matrix, and the reader names the matrix it could
//    not make.
//
// An allocation outside these, by a library or the C library, throws
// std::bad_alloc up to the driver, whose fallback report names a line of its
// own; the allocation-failure tests check that no run reaches it.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>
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

    // What the failure is about, for callers that tell them apart (the
    // Python module raises an exception of its own for each): the input of
    // the run, by default; a result that cannot be had from an input that
    // passed its checks (a ranking that does not settle, a shift or a blend
    // that cannot be made); memory; or a run stopped by its watch
    // (core/progress.h).
    enum class Kind { input, computation, memory, interrupted };
    Kind kind() const { return kind_; }

    // Whether the run ran out of memory, rather than meeting a fault in its
    // input.
    bool out_of_memory() const { return kind_ == Kind::memory; }
    Failure& for_want_of_memory()
    {
        kind_ = Kind::memory;
        return *this;
    }
    Failure& in_computation()
    {
        kind_ = Kind::computation;
        return *this;
    }
    Failure& as_interruption()
    {
        kind_ = Kind::interrupted;
        return *this;
    }

private:
    int status_;
    Kind kind_ = Kind::input;
    char message_[512];
};

// Throws a Failure with exit status 1 and a printf-style message.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "[ERROR] (quorl:LINE: errno: TEXT) Out of memory.\n", quoting errno ("None"
// when it is 0), then clears errno. Every report names the unit quorl, the
// token scanning helpers' too.
Failure out_of_memory_report(unsigned line);

// Throws the out-of-memory report.
[[noreturn]] void out_of_memory(unsigned line);

// Runs f and turns an allocation failure inside it into the out-of-memory
// report for `line`. A Failure thrown inside, such as the report of an inner
// site, passes through unchanged.
template <class F>
decltype(auto) with_memory_report(F&& f, unsigned line = __builtin_LINE())
{
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        out_of_memory(line);
    } catch (const std::length_error&) {
        out_of_memory(line);
    }
}

// Asks for huge pages over the whole 2 MiB pages inside a block that is
// about to be filled, where the system offers them: a first touch of a large
// array then costs a few page faults instead of one per 4 KiB.
void advise_huge_pages(const void* data, std::size_t bytes);

// Vectors with this allocator leave their new elements uninitialised: an
// array that the members of a thread team fill is then first touched, and
// its pages zeroed by the system, on every member's thread, where a zero
// fill would touch it all on the caller's.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Arguments>
    void construct(U* place, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

// An array for a team to fill, every element of it.
template <class T>
using TeamArray = std::vector<T, UninitialisedAllocator<T>>;

namespace detail {

// Sizes the array to n elements, with huge pages where that pays: copies of
// `fill` where it is given, else zeros but in a TeamArray.
template <class Array, class... Fill>
void resize_array(Array& array, std::size_t n, const Fill&... fill)
{
    array.reserve(n);
    advise_huge_pages(array.data(), n * sizeof(typename Array::value_type));
    array.resize(n, fill...);
}

}  // namespace detail

// n zero-filled elements, or the out-of-memory report for the calling line.
template <class T>
std::vector<T> allocate_array(std::size_t n, unsigned line = __builtin_LINE())
{
    return with_memory_report(
        [n] {
            std::vector<T> array;
            detail::resize_array(array, n);
            return array;
        },
        line);
}

// n elements left for a team to fill, or the out-of-memory report for the
// calling line.
template <class T>
TeamArray<T> allocate_team_array(std::size_t n, unsigned line = __builtin_LINE())
{
    return with_memory_report(
        [n] {
            TeamArray<T> array;
            detail::resize_array(array, n);
            return array;
        },
        line);
}

// Sizes the array to n zero-filled elements, a TeamArray's too; false, with
// the array empty, when the memory cannot be had.
template <class T, class Allocator>
bool try_allocate_array(std::vector<T, Allocator>& array, std::size_t n)
{
    try {
        detail::resize_array(array, n, T{});
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    array = {};
    return false;
}

// std::realloc, or the out-of-memory report for the calling line.
void* reallocate(void* block, std::size_t bytes, unsigned line = __builtin_LINE());

}  // namespace quorl
