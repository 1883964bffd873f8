// The lookup's machinery on its own: BindingWalk resolving an ID list into
// FoundPairs, and FoundPairs filling a caller's set. Result sizes cross every
// block boundary, under each pattern of handlers, and each handler's strong
// count is checked after the walk, after the fill and after the set is
// cleared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HandlerLookup.h"
#include "support/Probe.h"

namespace testsupport {
namespace {

using callbackmanager::BindingWalk;
using callbackmanager::FoundPairs;
using Set = std::set<std::pair<int32_t, Handle>>;
using Pairs = std::vector<std::pair<int32_t, Handle>>;

constexpr std::size_t kBlock = FoundPairs::kBlock;
constexpr std::size_t kNumbered = BindingWalk::kNumbered;

// Which client each listed ID (its position `i` in the list) is bound to.
// kManyInTurn: runs of two, in turn over more clients than the walk numbers.
enum class Handlers { kOneClient, kTwoAlternating, kEachItsOwn, kNullsMixedIn, kManyInTurn };

// Where the listed IDs lie among the bindings: alone (the walk steps from one
// to the next) or between other types' bindings (it searches afresh).
enum class Layout { kDense, kInterleaved };

struct Case {
  std::size_t size;
  Handlers handlers;
  Layout layout;
};

std::string handlersName(Handlers h) {
  switch (h) {
    case Handlers::kOneClient: return "One";
    case Handlers::kTwoAlternating: return "Alternating";
    case Handlers::kEachItsOwn: return "EachOwn";
    case Handlers::kManyInTurn: return "ManyInTurn";
    default: return "Nulls";
  }
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.size << " pairs, " << handlersName(c.handlers)
      << (c.layout == Layout::kDense ? ", dense" : ", sparse");
}

class HandlerLookupTest : public ::testing::TestWithParam<Case> {
 protected:
  // Builds the tables: `size` listed IDs, each bound to its pattern's client.
  HandlerLookupTest() {
    const Case& c = GetParam();
    const std::size_t clientCount = c.handlers == Handlers::kOneClient    ? 1
                                    : c.handlers == Handlers::kEachItsOwn ? c.size
                                    : c.handlers == Handlers::kManyInTurn ? kInTurn
                                                                          : 2;
    for (std::size_t k = 0; k < clientCount; ++k) {
      probes.push_back(makeProbe());
      clients[static_cast<int32_t>(k)] = probes.back();
    }
    clients[kNullPid] = Handle();
    for (std::size_t i = 0; i < c.size; ++i) {
      const int32_t id = static_cast<int32_t>(3 * i) - 7;  // negative ones too
      int32_t pid = 0;
      switch (c.handlers) {
        case Handlers::kOneClient: pid = 0; break;
        case Handlers::kTwoAlternating: pid = static_cast<int32_t>(i % 2); break;
        case Handlers::kEachItsOwn: pid = static_cast<int32_t>(i); break;
        case Handlers::kManyInTurn: pid = static_cast<int32_t>(i / 2 % kInTurn); break;
        case Handlers::kNullsMixedIn:
          // Runs of one, two and three, one of them null.
          pid = i % 6 == 0 || i % 6 == 3 || i % 6 == 4 ? kNullPid : static_cast<int32_t>(i % 2);
          break;
      }
      objects[id] = pid;
      if (c.layout == Layout::kInterleaved) {
        objects[id + 1] = 0;  // another type's, never listed
        objects[id + 2] = 0;
      }
      listed.push_back(id);
      expected.emplace_back(id, clients[pid]);
      if (numbered.size() < kNumbered) numbered.insert(pid);
    }
  }

  // Strong references to probe `k` beyond the test's own: `probes`, the
  // client table and `expected`.
  int extraReferences(std::size_t k) const { return probes[k]->getStrongCount() - 2 - pairsOf(k); }

  // References the buffer holds to probe `k` after the walk: one if the walk
  // numbered client `k` (the first clients met are numbered, the null
  // handler's too), else one per run of its pairs.
  int heldByBuffer(std::size_t k) const {
    return numbered.count(static_cast<int32_t>(k)) != 0 ? (pairsOf(k) > 0 ? 1 : 0) : runsOf(k);
  }

  // Runs of consecutive expected pairs that have probe `k` as their handler.
  int runsOf(std::size_t k) const {
    int runs = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const bool mine = expected[i].second.get() == probes[k].get();
      if (mine && (i == 0 || expected[i - 1].second != expected[i].second)) ++runs;
    }
    return runs;
  }
  int pairsOf(std::size_t k) const {
    int pairs = 0;
    for (const auto& pair : expected) pairs += pair.second.get() == probes[k].get() ? 1 : 0;
    return pairs;
  }

  void walk(FoundPairs& found) const {
    BindingWalk walk(objects, clients, listed.size());
    for (const int32_t id : listed) {
      const BindingWalk::Binding binding = walk.resolve(id);
      ASSERT_EQ(binding.outcome, BindingWalk::Binding::kFound) << "ID " << id;
      found.add(id, *binding.handler, binding.client);
    }
  }

  static constexpr int32_t kNullPid = -1;
  static constexpr std::size_t kInTurn = kNumbered + 8;
  std::vector<android::sp<Probe>> probes;  // probe k is client k's handler
  BindingWalk::Clients clients;
  BindingWalk::Objects objects;
  std::vector<int32_t> listed;  // ascending
  Pairs expected;               // in list order
  std::set<int32_t> numbered;   // the PIDs of the first clients met
};

// The walk collects every pair in list order; the buffer holds a reference
// per numbered client (per run beyond them), the filled set one per pair, the
// buffer none once it has filled the set, and nothing is left once both are
// gone.
TEST_P(HandlerLookupTest, WalkThenFill) {
  Set set;
  {
    FoundPairs found;
    walk(found);
    Pairs collected;
    found.forEach([&](int32_t id, const Handle& h) { collected.emplace_back(id, h); });
    EXPECT_EQ(collected, expected);
    // `collected` holds one reference per pair.
    for (std::size_t k = 0; k < probes.size(); ++k) {
      ASSERT_EQ(extraReferences(k), heldByBuffer(k) + pairsOf(k))
          << "probe " << k << " after the walk";
    }
    collected.clear();

    found.fill(set);
    EXPECT_TRUE(std::equal(set.begin(), set.end(), expected.begin(), expected.end()));
    for (std::size_t k = 0; k < probes.size(); ++k) {
      ASSERT_EQ(extraReferences(k), pairsOf(k)) << "probe " << k << " after the fill";
    }
  }
  for (std::size_t k = 0; k < probes.size(); ++k) {
    ASSERT_EQ(extraReferences(k), pairsOf(k)) << "probe " << k << " once the buffer is gone";
  }
  set.clear();
  for (std::size_t k = 0; k < probes.size(); ++k) {
    ASSERT_EQ(extraReferences(k), 0) << "probe " << k << " after the set is cleared";
  }
}

// Fill into a set that already holds pairs, so it cannot simply append:
// pairs below, between and above the found ones, and some equal to found
// ones, which are not added twice.
TEST_P(HandlerLookupTest, FillHeldSet) {
  const Handle other = makeProbe();
  Set set{{-1000, other}, {1 << 30, other}};
  for (std::size_t i = 0; i < expected.size(); i += 7) set.insert(expected[i]);
  for (std::size_t i = 0; i < expected.size(); i += 5) set.emplace(expected[i].first + 1, other);
  Set want = set;
  want.insert(expected.begin(), expected.end());
  {
    FoundPairs found;
    walk(found);
    found.fill(set);
  }
  EXPECT_EQ(set, want);
  want.clear();
  set.clear();
  for (std::size_t k = 0; k < probes.size(); ++k) {
    ASSERT_EQ(extraReferences(k), 0) << "probe " << k << " after the set is cleared";
  }
  EXPECT_EQ(other->getStrongCount(), 1);
}

std::vector<Case> cases() {
  const std::size_t sizes[] = {1,          kBlock - 1,     kBlock,         kBlock + 1,
                               2 * kBlock, 2 * kBlock + 1, 5 * kBlock + 7, 10000};
  std::vector<Case> out;
  for (const std::size_t size : sizes) {
    for (const Handlers h : {Handlers::kOneClient, Handlers::kTwoAlternating, Handlers::kEachItsOwn,
                             Handlers::kNullsMixedIn, Handlers::kManyInTurn}) {
      for (const Layout layout : {Layout::kDense, Layout::kInterleaved}) {
        out.push_back({size, h, layout});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Pairs, HandlerLookupTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           const Case& c = info.param;
                           return std::to_string(c.size) + "_" + handlersName(c.handlers) +
                                  (c.layout == Layout::kDense ? "_Dense" : "_Sparse");
                         });

// The walk over lists whose bindings are missing or name an unknown client.
TEST(BindingWalkTest, ReportsMissingBindingsAndClientsAndResumes) {
  const Handle a = makeProbe();
  const BindingWalk::Clients clients{{1, a}};
  const BindingWalk::Objects objects{{2, 1}, {3, 9}, {5, 1}, {8, 9}, {9, 1}};
  for (const std::size_t listed : {8, 1}) {  // stepping and searching
    SCOPED_TRACE(listed);
    BindingWalk walk(objects, clients, listed);
    std::vector<std::pair<int32_t, int>> outcomes;
    for (const int32_t id : {1, 2, 3, 4, 5, 8, 9, 10}) {
      const BindingWalk::Binding binding = walk.resolve(id);
      outcomes.emplace_back(id, binding.outcome);
      if (binding.outcome == BindingWalk::Binding::kFound) {
        EXPECT_EQ(*binding.handler, a);
        EXPECT_EQ(binding.pid, 1);
      }
      if (binding.outcome == BindingWalk::Binding::kNoClient) {
        EXPECT_EQ(binding.pid, 9);
      }
    }
    using B = BindingWalk::Binding;
    EXPECT_THAT(outcomes,
                ::testing::ElementsAre(std::pair(1, B::kNoBinding), std::pair(2, B::kFound),
                                       std::pair(3, B::kNoClient), std::pair(4, B::kNoBinding),
                                       std::pair(5, B::kFound), std::pair(8, B::kNoClient),
                                       std::pair(9, B::kFound), std::pair(10, B::kNoBinding)));
  }
}

// The walk numbers the first kNumbered clients it meets, in the order met,
// recognises each wherever it recurs, and numbers none beyond them.
TEST(BindingWalkTest, NumbersTheFirstClientsMetWhereverTheyRecur) {
  constexpr std::size_t kClients = kNumbered + 3;
  const auto pidOf = [](std::size_t k) { return 1000 - 7 * static_cast<int32_t>(k); };
  BindingWalk::Clients clients;
  for (std::size_t k = 0; k < kClients; ++k) clients[pidOf(k)] = makeProbe();
  BindingWalk::Objects objects;  // two rounds over the clients in turn
  for (std::size_t i = 0; i < 2 * kClients; ++i)
    objects[static_cast<int32_t>(i)] = pidOf(i % kClients);
  BindingWalk walk(objects, clients, objects.size());
  for (const auto& [id, pid] : objects) {
    const std::size_t k = static_cast<std::size_t>(id) % kClients;
    const BindingWalk::Binding binding = walk.resolve(id);
    ASSERT_EQ(binding.outcome, BindingWalk::Binding::kFound) << "ID " << id;
    EXPECT_EQ(binding.pid, pid) << "ID " << id;
    EXPECT_EQ(binding.handler, &clients.at(pid)) << "ID " << id;
    EXPECT_EQ(binding.client, k < kNumbered ? k : BindingWalk::kUnnumbered) << "ID " << id;
  }
}

}  // namespace
}  // namespace testsupport
