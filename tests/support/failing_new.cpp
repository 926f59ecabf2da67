// Global operator new and delete over malloc, with one failure a test can arm per thread.
#include "support/failing_new.hpp"

#include <cstdlib>
#include <new>

namespace {

// 0: nothing armed; else the smallest request that fails.
thread_local std::size_t fail_from_bytes = 0;

}  // namespace

namespace qiv::test {

void fail_next_new_on_this_thread(std::size_t min_bytes) {
    fail_from_bytes = min_bytes == 0 ? 1 : min_bytes;
}

bool new_failure_pending() {
    return fail_from_bytes != 0;
}

}  // namespace qiv::test

namespace {

void* allocate(std::size_t size) {
    if (fail_from_bytes != 0 && size >= fail_from_bytes) {
        fail_from_bytes = 0;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Every form that is not over-aligned comes here, so that each block is freed by the delete
// that matches its new (the sanitizers check the pairs).
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_or_null(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
