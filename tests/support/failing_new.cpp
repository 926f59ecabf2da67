// Global operator new and delete over malloc, with one failure a test can arm per thread.
#include "support/failing_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// 0: nothing armed; else the smallest request that fails.
thread_local std::size_t fail_from_bytes = 0;

// The process-wide failures: requests in [sized_min, sized_end) fail while some are left.
std::atomic<std::size_t> sized_min{0};
std::atomic<std::size_t> sized_end{0};
std::atomic<int> sized_left{0};

// Takes one of the process-wide failures when `size` is in their range.
bool take_sized_failure(std::size_t size) {
    if (sized_left.load(std::memory_order_relaxed) <= 0 || size < sized_min.load() ||
        size >= sized_end.load())
        return false;
    int left = sized_left.load();
    while (left > 0 && !sized_left.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

namespace qiv::test {

void fail_next_new_on_this_thread(std::size_t min_bytes) {
    fail_from_bytes = min_bytes == 0 ? 1 : min_bytes;
}

bool new_failure_pending() {
    return fail_from_bytes != 0;
}

void fail_news_of_size(std::size_t min_bytes, std::size_t end_bytes, int count) {
    sized_left.store(0);
    sized_min.store(min_bytes);
    sized_end.store(end_bytes);
    sized_left.store(count);
}

int sized_new_failures_left() {
    return sized_left.load() > 0 ? sized_left.load() : 0;
}

}  // namespace qiv::test

namespace {

void* allocate(std::size_t size) {
    if (fail_from_bytes != 0 && size >= fail_from_bytes) {
        fail_from_bytes = 0;
        throw std::bad_alloc();
    }
    if (take_sized_failure(size))
        throw std::bad_alloc();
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
