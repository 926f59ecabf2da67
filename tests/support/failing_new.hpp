#pragma once
// Makes one allocation through operator new fail on the calling thread, for tests of what
// code does when memory runs out at a given point. Link tests/support/failing_new.cpp into
// the test program (it replaces the global operator new and delete).

#include <cstddef>

namespace qiv::test {

// The next operator new on this thread asking for at least `min_bytes` throws
// std::bad_alloc; smaller ones go through.
void fail_next_new_on_this_thread(std::size_t min_bytes);
// Whether that failure is still waiting for its allocation.
bool new_failure_pending();

}  // namespace qiv::test
