// The registry's chunked subscription index of one client on its own,
// against std::set: random insertions, removals and ranges, in orders that
// append, prepend and split chunks; the chunks' own invariants after every
// step; how many chunks each order leaves; and allocation failure at every
// point of an insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "SubscriptionIndex.h"
#include "support/FailingAllocator.h"

namespace {

using callbackmanager::internal::Subscription;
using callbackmanager::internal::SubscriptionChunks;
using callbackmanager::internal::SubscriptionIndex;
constexpr std::size_t kChunk = SubscriptionIndex::kChunk;

std::vector<Subscription> contents(const SubscriptionIndex& index) {
  std::vector<Subscription> out;
  index.forEach({INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX},
                [&](const Subscription& s) { out.push_back(s); });
  return out;
}

std::string describe(const Subscription& s) {
  return "(" + std::to_string(s.objectId) + "," + std::to_string(s.eType) + ")";
}

// Every chunk non-empty, within its size, sorted, keyed by its first entry,
// and after the previous chunk.
std::string chunkProblem(const SubscriptionChunks& chunks) {
  const Subscription* previous = nullptr;
  for (const auto& [key, entries] : chunks) {
    if (entries.empty() || entries.size() > kChunk)
      return "chunk of size " + std::to_string(entries.size());
    if (key < entries.front() || entries.front() < key) return "chunk keyed " + describe(key);
    for (std::size_t i = 0; i < entries.size(); ++i) {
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
    const auto erase = [&](const Subscription& from, const Subscription& to) {
      index.eraseRange(from, to);
      model.erase(model.lower_bound(from), model.upper_bound(to));
    };
    for (int step = 0; step < 1500; ++step) {
      const Subscription s{GetParam().id(rng, step), static_cast<int32_t>(rng() % 3) - 1};
      const unsigned what = rng() % 10;
      if (what < 7) {
        ASSERT_EQ(index.insert(s), model.insert(s).second) << describe(s);
      } else if (what < 9) {
        erase(s, s);
      } else {  // one object's entries, or a span of objects
        const int32_t span = static_cast<int32_t>(rng() % 3 == 0 ? 60 : 0);
        erase({s.objectId, INT32_MIN}, {s.objectId + span, INT32_MAX});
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
    for (int32_t type : {1, 2}) index.insert({id, type});
  }
  constexpr int32_t kLast = 2 * static_cast<int32_t>(kChunk) + 10;  // across chunks
  std::vector<Subscription> seen;
  index.forEach({10, INT32_MIN}, {kLast, INT32_MAX},
                [&](const Subscription& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 2 * static_cast<std::size_t>(kLast - 10 + 1));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].objectId, 10 + static_cast<int32_t>(i / 2));
    EXPECT_EQ(seen[i].eType, 1 + static_cast<int32_t>(i % 2));
  }
}

// How many chunks an insertion order leaves: ascending entries fill their
// chunks seven-eighths, descending ones wholly (each goes to the front of the
// first chunk while it has room), shuffled ones at least half.
struct Fill {
  const char* name;
  std::vector<int32_t> (*ids)();
  std::size_t entriesPerChunk;
};

constexpr int32_t kFillEntries = 40 * static_cast<int32_t>(kChunk);

std::vector<int32_t> ascending() {
  std::vector<int32_t> ids(kFillEntries);
  for (int32_t i = 0; i < kFillEntries; ++i) ids[static_cast<std::size_t>(i)] = i;
  return ids;
}

const Fill kFills[] = {
    {"Ascending", ascending, kChunk - kChunk / 8},
    {"Descending",
     [] {
       std::vector<int32_t> ids = ascending();
       std::reverse(ids.begin(), ids.end());
       return ids;
     },
     kChunk},
    {"Shuffled",
     [] {
       std::vector<int32_t> ids = ascending();
       std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
       return ids;
     },
     kChunk / 2},
};

void PrintTo(const Fill& param, std::ostream* os) {
  *os << param.name;
}

class SubscriptionIndexFillTest : public ::testing::TestWithParam<Fill> {};

TEST_P(SubscriptionIndexFillTest, LeavesItsChunksFilled) {
  SubscriptionChunks chunks;
  SubscriptionIndex index(chunks);
  for (const int32_t id : GetParam().ids()) ASSERT_TRUE(index.insert({id, 0}));
  ASSERT_EQ(chunkProblem(chunks), "");
  EXPECT_LE(chunks.size(), static_cast<std::size_t>(kFillEntries) / GetParam().entriesPerChunk + 1);
}

INSTANTIATE_TEST_SUITE_P(Orders, SubscriptionIndexFillTest, ::testing::ValuesIn(kFills),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunk boundary does not make an entry taken back and added again costly.
TEST(SubscriptionIndexRangeTest, TheLastEntryTakenBackAndAddedAgainAllocatesNoChunk) {
  SubscriptionChunks chunks;
  SubscriptionIndex index(chunks);
  constexpr int32_t kEntries = 10 * static_cast<int32_t>(kChunk);
  for (int32_t id = 0; id < kEntries; ++id) index.insert({id, 0});
  const std::size_t before = chunks.size();
  for (int round = 0; round < 3; ++round) {
    index.eraseRange({kEntries - 1, 0}, {kEntries - 1, 0});
    index.insert({kEntries - 1, 0});
    index.insert({kEntries, 0});
    index.eraseRange({kEntries, 0}, {kEntries, 0});
  }
  EXPECT_EQ(chunks.size(), before);
}

// Each allocation of an insertion failing in turn: the set is as it was.
// Into a full chunk, which splits, and into one with room (a copied chunk
// has no spare capacity, so that insertion allocates too), each entry before,
// among and after the others.
TEST(SubscriptionIndexAllocationTest, AFailedInsertionChangesNothing) {
  for (const int32_t filled : {static_cast<int32_t>(kChunk), static_cast<int32_t>(kChunk) - 1}) {
    SubscriptionChunks chunks;
    SubscriptionIndex index(chunks);
    for (int32_t id = 0; id < filled; ++id) index.insert({2 * id, 0});
    const std::vector<Subscription> before = contents(index);
    for (const Subscription s :
         {Subscription{7, 0}, Subscription{-1, 0}, Subscription{1000, 0}, Subscription{0, 1}}) {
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
          EXPECT_EQ(contents(trial), before)
              << filled << " entries, " << describe(s) << " failing allocation " << k;
          EXPECT_EQ(chunkProblem(copy), "");
          continue;
        }
        EXPECT_FALSE(testsupport::disarmAllocationFailure());
        break;
      }
      EXPECT_GE(failures, 1) << filled << " entries, " << describe(s);
      EXPECT_EQ(contents(trial).size(), before.size() + 1);
    }
  }
}

}  // namespace
