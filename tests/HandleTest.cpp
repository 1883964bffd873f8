// The strong handle and the reference count behind it, as the registry and
// its callers use them. Runs against whichever platform layer is built.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/Probe.h"

namespace testsupport {
namespace {

TEST(HandleTest, CopiesAndDestructionCountReferences) {
  Teardowns teardowns;
  Handle a = makeProbe(&teardowns);
  EXPECT_EQ(a->getStrongCount(), 1);
  {
    Handle b(a);
    EXPECT_EQ(a->getStrongCount(), 2);
    EXPECT_EQ(b.get(), a.get());
  }
  EXPECT_EQ(a->getStrongCount(), 1);
  a.clear();
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(teardowns.count, 1);
}

TEST(HandleTest, AssignmentMovesOneReferenceFromOldToNew) {
  Teardowns oldOnes, newOnes;
  Handle target = makeProbe(&oldOnes);
  Handle source = makeProbe(&newOnes);
  target = source;
  EXPECT_EQ(oldOnes.count, 1);
  EXPECT_EQ(source->getStrongCount(), 2);
  EXPECT_EQ(target.get(), source.get());
}

TEST(HandleTest, AssigningTheSameObjectNeverDropsItsCountToZero) {
  Teardowns teardowns;
  Handle only = makeProbe(&teardowns);
  Handle& alias = only;
  only = alias;  // self-assignment of the only reference
  EXPECT_EQ(teardowns.count, 0);
  EXPECT_EQ(only->getStrongCount(), 1);

  Handle other(only);
  only = other;  // another handle to the same object
  EXPECT_EQ(teardowns.count, 0);
  EXPECT_EQ(only->getStrongCount(), 2);
}

TEST(HandleTest, NullHandlesCopyAssignAndCompare) {
  Handle none;
  Handle copy(none);
  Handle assigned = makeProbe();
  Teardowns teardowns;
  Handle released = makeProbe(&teardowns);
  released = none;  // releases the old reference once
  EXPECT_EQ(teardowns.count, 1);
  assigned = copy;
  EXPECT_TRUE(none == nullptr);
  EXPECT_TRUE(copy.get() == nullptr);
  EXPECT_TRUE(assigned == nullptr);
  EXPECT_TRUE(released == nullptr);
  EXPECT_FALSE(none != copy);
}

TEST(HandleTest, ConvertsMovesAndCompares) {
  android::sp<Probe> derived = makeProbe();
  Handle base(derived);
  EXPECT_EQ(derived->getStrongCount(), 2);
  Handle moved(std::move(base));
  EXPECT_EQ(derived->getStrongCount(), 2);
  EXPECT_TRUE(base == nullptr);  // NOLINT(bugprone-use-after-move): moved-from is null
  EXPECT_TRUE(moved == derived);
  EXPECT_TRUE(moved == derived.get());
  EXPECT_TRUE(derived.get() == moved);
  EXPECT_TRUE(moved != nullptr);
  EXPECT_FALSE(moved != derived);
  EXPECT_EQ(&*moved, moved.get());
}

TEST(HandleTest, OrdersByAddressWithNullFirst) {
  Handle none;
  Handle a = makeProbe();
  Handle b = makeProbe();
  Handle a2(a);
  EXPECT_TRUE(none < a);
  EXPECT_FALSE(a < none);
  EXPECT_FALSE(a < a2);
  EXPECT_FALSE(a2 < a);
  EXPECT_EQ(a < b, std::less<android::IInterface*>()(a.get(), b.get()));
  EXPECT_NE(a < b, b < a);

  // The handler set's order: object ID first, then handler identity.
  std::set<std::pair<int32_t, Handle>> set{{2, a}, {1, b}, {2, none}, {2, a2}, {1, a}};
  ASSERT_EQ(set.size(), 4u);
  std::vector<std::pair<int32_t, Handle>> in(set.begin(), set.end());
  EXPECT_EQ(in[0].first, 1);
  EXPECT_EQ(in[1].first, 1);
  EXPECT_TRUE(in[0].second < in[1].second);
  EXPECT_EQ(in[2], std::make_pair(2, none));
  EXPECT_EQ(in[3].second, a);
}

TEST(HandleTest, CountingIsSafeAcrossThreads) {
  Teardowns teardowns;
  Handle shared = makeProbe(&teardowns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        Handle copy(shared);
        Handle other;
        other = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->getStrongCount(), 1);
  EXPECT_EQ(teardowns.count, 0);
  shared.clear();
  EXPECT_EQ(teardowns.count, 1);
}

TEST(HandleTest, LastReleaseOnAnotherThreadTearsDownOnce) {
  Teardowns teardowns;
  for (int round = 0; round < 200; ++round) {
    Handle a = makeProbe(&teardowns);
    Handle b(a);
    std::thread t1([h = std::move(a)]() mutable { h.clear(); });
    std::thread t2([h = std::move(b)]() mutable { h.clear(); });
    t1.join();
    t2.join();
  }
  EXPECT_EQ(teardowns.count, 200);
}

}  // namespace
}  // namespace testsupport
