// Allocation failure on demand, for the binary that links FailingAllocator.cpp
// (it replaces the global operator new and delete).
#ifndef CALLBACKMANAGER_TESTS_FAILINGALLOCATOR_H
#define CALLBACKMANAGER_TESTS_FAILINGALLOCATOR_H

#include <cstddef>
#include <functional>

namespace testsupport {

// Makes the k-th allocation (k >= 1) on the calling thread from now on throw
// std::bad_alloc, once. Other threads are unaffected.
void failAllocation(std::size_t k);

// Cancels a pending failure. Returns true if the failure fired.
bool disarmAllocationFailure();

// Runs `hook` once, on the calling thread, at the start of its k-th
// allocation (k >= 1) from now on, which then goes ahead: a way to stop a
// call at a point where it allocates. Allocations within `hook` are plain.
void beforeAllocation(std::size_t k, std::function<void()> hook);

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_FAILINGALLOCATOR_H
