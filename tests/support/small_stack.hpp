// Runs work on a thread with a stack of a chosen size, and measures how much of such a
// stack some work takes: code that recurses deeper than it may then crashes on the guard
// page instead of being absorbed by a default 8 MiB stack.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace qiv::test {

namespace small_stack_detail {

inline void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

inline size_t page_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

inline size_t round_to_pages(size_t bytes) {
    const size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

// Paints and reads the stack memory byte by byte, outside the sanitizer's view of a stack
// that another thread has used.
constexpr uint8_t paint = 0xA5;

__attribute__((no_sanitize("address"))) inline void paint_stack(uint8_t* low, size_t size) {
    volatile uint8_t* p = low;
    for (size_t i = 0; i < size; ++i)
        p[i] = paint;
}

__attribute__((no_sanitize("address"))) inline size_t painted_bytes(const uint8_t* low,
                                                                    size_t size) {
    const volatile uint8_t* p = low;
    size_t i = 0;
    while (i < size && p[i] == paint)
        ++i;
    return i;
}

// A thread on `stack` (or on a stack of `stack_bytes` the library allocates), joined.
inline void run_thread(size_t stack_bytes, void* stack, const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack != nullptr)
        pthread_attr_setstack(&attributes, stack, stack_bytes);
    else
        pthread_attr_setstacksize(&attributes, round_to_pages(stack_bytes));
    pthread_t thread;
    if (pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work)) !=
        0)
        std::abort();
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
}

}  // namespace small_stack_detail

// Runs `work` on a thread whose stack holds `stack_bytes` (rounded up to pages) above a
// guard page, and waits for it. `work` must not throw.
inline void run_with_stack(size_t stack_bytes, const std::function<void()>& work) {
    small_stack_detail::run_thread(stack_bytes, nullptr, work);
}

// The stack bytes `work` takes (the thread's start included) when run on a thread whose
// stack holds `stack_bytes`.
inline size_t stack_bytes_used(size_t stack_bytes, const std::function<void()>& work) {
    using namespace small_stack_detail;
    const size_t size = round_to_pages(stack_bytes);
    void* mapping = mmap(nullptr, size + page_size(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        std::abort();
    auto* guard = static_cast<uint8_t*>(mapping);
    mprotect(guard, page_size(), PROT_NONE);
    uint8_t* low = guard + page_size();
    paint_stack(low, size);
    run_thread(size, low, work);
    const size_t used = size - painted_bytes(low, size);
    munmap(mapping, size + page_size());
    return used;
}

}  // namespace qiv::test
