// The registry against an independent reference model, over many random
// operation sequences with fixed seeds.
#include <gtest/gtest.h>

#include <random>

#include "support/Model.h"
#include "support/Rounds.h"

namespace testsupport {
namespace {

// Replays seeded random operation sequences, then one fixed sequence, through checkAgainstModel,
// where an empty result means agreement and a value describes the mismatch. A failing random
// sequence is shrunk and checked again, so the report shows the problem of the short trace beside
// that of the full one.
constexpr unsigned kSeeds = scaledRounds(2000);
constexpr std::size_t kSteps = 200;

// Each seed starts a fresh generator, so a reported seed can be replayed without running those
// before it. FAIL returns from the test, so the first mismatch ends the run.
TEST(ModelTest, RandomSequencesAgreeWithTheModel) {
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    const auto ops = randomOps(rng, kSteps);
    if (const auto problem = checkAgainstModel(ops)) {
      const auto shortest = shrink(ops);
      FAIL() << "seed " << seed << ": " << *problem << "\nshortest failing trace ("
             << shortest.size() << " steps): " << checkAgainstModel(shortest).value_or("?") << "\n"
             << describe(shortest);
    }
    // Reached only when the whole sequence agreed.
    compared += ops.size();
  }
  RecordProperty("steps_compared", static_cast<int>(compared));
}

// A hand-written sequence through every state an object ID can be in.
TEST(ModelTest, HandWrittenLifecycleAgreesWithTheModel) {
  using K = Op::Kind;
  // Order matters, as later steps build on earlier ones: the lookup with operands 0, 0, 0 runs
  // after the first additions, again after kRemoveClient, and again after the client is added
  // back.
  const std::vector<Op> ops = {
      {K::kAddClient, 1, 0, 0},
      {K::kAddClient, 2, 3, 0},  // pid 1; pid -1 null
      {K::kAddCallbackObject, 1, 0, 0},
      {K::kAddCallbackObject, 2, 0, 1},
      {K::kAddCallbackObject, 2, 3, 0},
      {K::kFindCallbackHandlers, 0, 0, 0},
      {K::kGetCallbackHandler, 3, 1, 0},
      {K::kRemoveCallbackObject, 1, 0, 1},
      {K::kFindCallbackHandlers, 0, 1, 0},
      {K::kRemoveClient, 1, 0, 0},
      {K::kFindCallbackHandlers, 0, 0, 0},
      {K::kGetCallbackHandler, 0, 0, 0},
      {K::kAddClient, 1, 2, 0},
      {K::kFindCallbackHandlers, 0, 0, 0},
      {K::kRemoveCallbackObject, 2, 0, 0},
      {K::kRemoveCallbackObject, 2, 3, 0},
      {K::kFindCallbackHandlers, 0, 1, 0},
      {K::kClearSet, 0, 0, 0},
  };
  EXPECT_EQ(checkAgainstModel(ops), std::nullopt) << describe(ops);
}

}  // namespace
}  // namespace testsupport
