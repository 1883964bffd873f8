// A reference model of the registry's observable behaviour, and a checker
// that runs one sequence of operations on both and compares them after
// every step.
//
// The model is plain containers with no lock. What is compared after each
// step: the status, the log lines (priority, method and text; line numbers
// left out), the caller's sets and handles, and the strong count of every
// object in the handler pool.
#ifndef CALLBACKMANAGER_TESTS_MODEL_H
#define CALLBACKMANAGER_TESTS_MODEL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

// One operation. The arguments index small tables of keys (which include
// zero, negative and extreme values), so random sequences collide often.
// The run operations subscribe or withdraw a run of up to 200 IDs at once,
// so that lookups return results of many sizes and the ID lists of several
// types interleave. Lookups of several types are interleaved with every kind
// of change, which is what shows a lookup answering from a result that a
// change should have retired.
struct Op {
  enum Kind : uint8_t {
    kAddClient,
    kRemoveClient,
    kAddCallbackObject,
    kRemoveCallbackObject,
    kFindCallbackHandlers,
    kGetCallbackHandler,
    kClearSet,      // the caller drops one of its sets
    kAddRun,        // addCallbackObject for each ID of a run
    kRemoveRun,     // removeCallbackObject for each ID of a run
    kRetireClient,  // retireClient(pid), or with a handler of the pool or null
    kVisit,         // visitCallbackHandlers(type)
    kAddNamed,      // addCallbackObject naming a handler of the pool or null
    kRemoveNamed,   // removeCallbackObject naming a handler of the pool or null
    kKinds
  };
  Kind kind;
  uint8_t a, b, c;  // table indices, reduced modulo each table's size
};

std::string describe(const Op& op);
std::string describe(const std::vector<Op>& ops);

std::vector<Op> randomOps(std::mt19937& rng, std::size_t count);

// Three bytes per operation after a kind byte; trailing bytes are ignored.
std::vector<Op> decodeOps(const uint8_t* data, std::size_t size);

// Runs `ops` on a fresh manager and on the model. Returns a description of
// the first mismatch, or nothing when they agree throughout. Also checks at
// the end that dropping everything tears every pool object down once.
std::optional<std::string> checkAgainstModel(const std::vector<Op>& ops);

// The shortest sub-sequence found (by removing operations one at a time)
// that still mismatches.
std::vector<Op> shrink(std::vector<Op> ops);

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_MODEL_H
