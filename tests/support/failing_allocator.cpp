// A replacement of the C allocator for the allocation-failure sweep, linked
// into test copies of the tools only. QUORL_FAIL_ALLOCATION=N makes the Nth
// allocation after start-up fail as an exhausted heap does (null, errno
// ENOMEM); every other one is served by the C library's own allocator, and
// C++'s operator new, Eigen and the C library's own buffers all come here.
// Under the address sanitizer they are served by the sanitizer's allocator,
// which then still sees every block freed twice or used once freed; its
// operator new, which does not call malloc, is replaced too.
// At exit, if QUORL_ALLOCATION_LOG names a file, one line goes there:
// "failed K" when the Nth allocation was refused, "served K" when the run
// made fewer than N, K being the count of allocations the run made.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <new>

#ifdef QUORL_SANITIZED
#define QUORL_SERVED(name) __interceptor_##name
#else
#define QUORL_SERVED(name) __libc_##name
#endif

extern "C" {
void* QUORL_SERVED(malloc)(std::size_t size);
void* QUORL_SERVED(calloc)(std::size_t count, std::size_t size);
void* QUORL_SERVED(realloc)(void* block, std::size_t size);
void* QUORL_SERVED(memalign)(std::size_t alignment, std::size_t size);
void QUORL_SERVED(free)(void* block);
}

namespace {

bool armed = false;
unsigned long long failing = 0;  // 0: none fails
unsigned long long made = 0;

bool refuse()
{
    if (!armed) return false;
    if (++made != failing) return false;
    errno = ENOMEM;
    return true;
}

__attribute__((constructor)) void arm()
{
    if (const char* value = std::getenv("QUORL_FAIL_ALLOCATION")) failing = std::strtoull(value, nullptr, 10);
    armed = true;
}

__attribute__((destructor)) void write_log()
{
    armed = false;
    const char* path = std::getenv("QUORL_ALLOCATION_LOG");
    if (path == nullptr) return;
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %llu\n", failing != 0 && made >= failing ? "failed" : "served",
                               made);
    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) return;
    [[maybe_unused]] const ssize_t written = write(file, line, static_cast<std::size_t>(length));
    close(file);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refuse() ? nullptr : QUORL_SERVED(malloc)(size); }

void* calloc(std::size_t count, std::size_t size) { return refuse() ? nullptr : QUORL_SERVED(calloc)(count, size); }

void* realloc(void* block, std::size_t size) { return refuse() ? nullptr : QUORL_SERVED(realloc)(block, size); }

void free(void* block) { QUORL_SERVED(free)(block); }

void* memalign(std::size_t alignment, std::size_t size)
{
    return refuse() ? nullptr : QUORL_SERVED(memalign)(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, std::size_t alignment, std::size_t size)
{
    void* result = memalign(alignment, size);
    if (result == nullptr) return ENOMEM;
    *block = result;
    return 0;
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }

}  // extern "C"

#ifdef QUORL_SANITIZED
// operator new as the C++ library's calls malloc, so the sweep counts it.
namespace {

void* allocate(std::size_t size, std::size_t alignment = 0)
{
    void* block = alignment == 0 ? malloc(size == 0 ? 1 : size) : memalign(alignment, size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t) noexcept { free(block); }
void operator delete(void* block, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
#endif
