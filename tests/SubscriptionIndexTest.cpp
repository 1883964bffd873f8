// The registry's chunked subscription index on its own, against std::set:
// random insertions, removals and ranges over a few PIDs, in orders that
// append, prepend and split chunks; the chunks' own invariants after every
// step; and allocation failure at every point of an insertion.
#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "SubscriptionIndex.h"
#include "support/FailingAllocator.h"

namespace callbackmanager::internal {
bool operator==(const Subscription& a, const Subscription& b) {
  return !(a < b) && !(b < a);
}
}  // namespace callbackmanager::internal

namespace {

using callbackmanager::internal::Subscription;
using callbackmanager::internal::SubscriptionChunks;
using callbackmanager::internal::SubscriptionIndex;
constexpr std::size_t kChunk = SubscriptionIndex::kChunk;

std::vector<Subscription> contents(const SubscriptionIndex& index) {
  std::vector<Subscription> out;
  index.forEach({INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX},
                [&](const Subscription& s) { out.push_back(s); });
  return out;
}

std::string describe(const Subscription& s) {
  return "(" + std::to_string(s.pid) + "," + std::to_string(s.objectId) + "," +
         std::to_string(s.eType) + ")";
}

// Every chunk non-empty, within its size, of one PID, sorted, keyed by its
// first entry, and after the previous chunk.
std::string chunkProblem(const SubscriptionChunks& chunks) {
  const Subscription* previous = nullptr;
  for (const auto& [key, entries] : chunks) {
    if (entries.empty() || entries.size() > kChunk)
      return "chunk of size " + std::to_string(entries.size());
    if (key < entries.front() || entries.front() < key) return "chunk keyed " + describe(key);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].pid != key.pid) return "two PIDs in chunk " + describe(key);
      if (i > 0 && !(entries[i - 1] < entries[i])) return "unsorted chunk " + describe(key);
    }
    if (previous != nullptr && !(*previous < entries.front()))
      return "chunks overlap at " + describe(key);
    previous = &entries.back();
  }
  return "";
}

struct Order {
  const char* name;
  int32_t (*id)(std::mt19937&, int step);
};

void PrintTo(const Order& param, std::ostream* os) {
  *os << param.name;
}

const Order kOrders[] = {
    {"Random", [](std::mt19937& rng, int) { return static_cast<int32_t>(rng() % 400); }},
    {"Ascending", [](std::mt19937&, int step) { return step; }},
    {"Descending", [](std::mt19937&, int step) { return 100000 - step; }},
};

class SubscriptionIndexTest : public ::testing::TestWithParam<Order> {};

TEST_P(SubscriptionIndexTest, AgreesWithAnOrderedSet) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    SubscriptionChunks chunks;
    SubscriptionIndex index(chunks);
    std::set<Subscription> model;
    for (int step = 0; step < 1500; ++step) {
      const Subscription s{static_cast<int32_t>(rng() % 3) - 1, GetParam().id(rng, step),
                           static_cast<int32_t>(rng() % 3)};
      const unsigned what = rng() % 10;
      if (what < 7) {
        ASSERT_EQ(index.insert(s), model.insert(s).second) << describe(s);
      } else if (what < 9) {
        index.eraseRange(s, s);
        model.erase(s);
      } else {  // one object's entries, or a PID's, or a span of objects
        const int32_t span = static_cast<int32_t>(rng() % 3 == 0 ? 60 : 0);
        const Subscription to{s.pid, s.objectId + span, INT32_MAX};
        const Subscription from{s.pid, s.objectId, INT32_MIN};
        index.eraseRange(from, to);
        model.erase(model.lower_bound(from), model.upper_bound(to));
      }
      ASSERT_EQ(chunkProblem(chunks), "") << "seed " << seed << " step " << step;
      ASSERT_EQ(contents(index), std::vector<Subscription>(model.begin(), model.end()))
          << "seed " << seed << " step " << step << " " << describe(s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, SubscriptionIndexTest, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SubscriptionIndexRangeTest, VisitsExactlyTheEntriesBetweenItsBounds) {
  SubscriptionChunks chunks;
  SubscriptionIndex index(chunks);
  for (int32_t id = 0; id < 3 * static_cast<int32_t>(kChunk); ++id) {
    for (int32_t pid : {1, 2}) index.insert({pid, id, 0});
  }
  constexpr int32_t kLast = 2 * static_cast<int32_t>(kChunk) + 10;  // across chunks
  std::vector<Subscription> seen;
  index.forEach({2, 10, INT32_MIN}, {2, kLast, INT32_MAX},
                [&](const Subscription& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLast - 10 + 1));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].pid, 2);
    EXPECT_EQ(seen[i].objectId, 10 + static_cast<int32_t>(i));
  }
}

// Ascending insertions fill their chunks however PIDs interleave, and a
// chunk boundary does not make an entry taken back and added again costly.
TEST(SubscriptionIndexRangeTest, AscendingInsertionsOfInterleavedPidsFillTheirChunks) {
  SubscriptionChunks chunks;
  SubscriptionIndex index(chunks);
  constexpr int32_t kPids = 8, kEach = 10 * static_cast<int32_t>(kChunk);
  for (int32_t id = 0; id < kEach * kPids; ++id) index.insert({id % kPids, id, 0});
  // Seven-eighths full but for each PID's last chunk.
  const std::size_t perPid = static_cast<std::size_t>(kEach) / (kChunk - kChunk / 8) + 1;
  EXPECT_LE(chunks.size(), kPids * perPid);
  // Taking the last entry back and adding it again allocates nothing more.
  const std::size_t before = chunks.size();
  for (int round = 0; round < 3; ++round) {
    index.eraseRange({0, kEach * kPids, 0}, {0, kEach * kPids, 0});
    index.insert({0, kEach * kPids, 0});
  }
  EXPECT_EQ(chunks.size(), before);
}

// Each allocation of an insertion failing in turn: the set is as it was.
TEST(SubscriptionIndexAllocationTest, AFailedInsertionChangesNothing) {
  SubscriptionChunks chunks;
  SubscriptionIndex index(chunks);
  for (int32_t id = 0; id < static_cast<int32_t>(kChunk); ++id) index.insert({1, 2 * id, 0});
  const std::vector<Subscription> before = contents(index);
  for (const Subscription s : {Subscription{1, 7, 0}, Subscription{1, -1, 0},
                               Subscription{1, 1000, 0}, Subscription{2, 0, 0}}) {
    SubscriptionChunks copy = chunks;
    SubscriptionIndex trial(copy);
    int failures = 0;
    for (std::size_t k = 1;; ++k) {
      testsupport::failAllocation(k);
      try {
        trial.insert(s);
      } catch (const std::bad_alloc&) {
        testsupport::disarmAllocationFailure();
        ++failures;
        EXPECT_EQ(contents(trial), before) << describe(s) << " failing allocation " << k;
        EXPECT_EQ(chunkProblem(copy), "");
        continue;
      }
      EXPECT_FALSE(testsupport::disarmAllocationFailure());
      break;
    }
    EXPECT_GE(failures, 1) << describe(s);
    EXPECT_EQ(contents(trial).size(), before.size() + 1);
  }
}

}  // namespace
