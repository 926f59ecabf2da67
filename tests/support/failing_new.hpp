#pragma once
// Makes allocations through operator new fail, for tests of what code does when memory runs
// out at a given point: one on the calling thread, or a count of them of a given size on any
// thread (for allocations made on threads the test does not run). Link
// tests/support/failing_new.cpp into the test program (it replaces the global operator new and
// delete).

#include <cstddef>

namespace qiv::test {

// The next operator new on this thread asking for at least `min_bytes` throws
// std::bad_alloc; smaller ones go through.
void fail_next_new_on_this_thread(std::size_t min_bytes);
// Whether that failure is still waiting for its allocation.
bool new_failure_pending();

// The next `count` operator new calls on any thread asking for at least `min_bytes` and
// fewer than `end_bytes` throw std::bad_alloc; 0 disarms.
void fail_news_of_size(std::size_t min_bytes, std::size_t end_bytes, int count);
// How many of those failures are still waiting for their allocations.
int sized_new_failures_left();

}  // namespace qiv::test
