// The strong handle and the reference count behind it, as the registry and
// its callers use them. Runs against whichever platform layer is built; the
// forms that Debian's libutils gets wrong run on the bundled layer only.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/PlatformMode.h"
#include "support/Probe.h"

namespace testsupport {
namespace {

TEST(HandleTest, CopiesAndDestructionCountReferences) {
  // Declared ahead of the handles because locals are destroyed in reverse order: the recorder has
  // to outlive the last handle, whose release may still report a teardown to it.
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
  // Both counts move in one assignment: the new object goes from 1 to 2, while the old one goes
  // from 1 to 0 and is torn down here, not at scope end.
  target = source;
  EXPECT_EQ(oldOnes.count, 1);
  EXPECT_EQ(source->getStrongCount(), 2);
  EXPECT_EQ(target.get(), source.get());
}

TEST(HandleTest, AssigningTheSameObjectNeverDropsItsCountToZero) {
  Teardowns teardowns;
  Handle only = makeProbe(&teardowns);
  Handle& alias = only;
  // Source and target are the same handle, so a release done before the acquire would take the
  // count from 1 to 0 and destroy the object being assigned.
  only = alias;  // self-assignment of the only reference
  EXPECT_EQ(teardowns.count, 0);
  EXPECT_EQ(only->getStrongCount(), 1);

  Handle other(only);
  // Here the count starts at 2, so nothing could be torn down early; what is checked is that the
  // acquire and the release balance out to 2 again.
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
  // The move takes over the reference that base held, so the count stays at 2 instead of rising to
  // 3.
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
  // std::less gives a total order even for pointers to unrelated objects, which the built-in <
  // does not promise, so it serves as the reference for the handle's own operator.
  EXPECT_EQ(a < b, std::less<android::IInterface*>()(a.get(), b.get()));
  // Two distinct live objects have different addresses, so exactly one of the two directions
  // holds.
  EXPECT_NE(a < b, b < a);

  // The handler set's order: object ID first, then handler identity.
  std::set<std::pair<int32_t, Handle>> set{{2, a}, {1, b}, {2, none}, {2, a2}, {1, a}};
  // Five entries go in and four stay: {2, a2} is equivalent to {2, a} because both handles point
  // to one object. This is an ASSERT since the indexing below needs all four elements.
  ASSERT_EQ(set.size(), 4u);
  std::vector<std::pair<int32_t, Handle>> in(set.begin(), set.end());
  EXPECT_EQ(in[0].first, 1);
  EXPECT_EQ(in[1].first, 1);
  // Which of a and b has the lower address varies from run to run, so the two entries with ID 1
  // are checked only against each other.
  EXPECT_TRUE(in[0].second < in[1].second);
  EXPECT_EQ(in[2], std::make_pair(2, none));
  EXPECT_EQ(in[3].second, a);
}

TEST(HandleTest, CountingIsSafeAcrossThreads) {
  Teardowns teardowns;
  Handle shared = makeProbe(&teardowns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference means the threads start without adding to the count. Each pass adds
    // two references, through copy and other, and drops both, so eight threads can raise the count
    // to at most 1 + 8 * 2 = 17 at a time.
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        Handle copy(shared);
        Handle other;
        other = copy;
      }
    });
  }
  // Joining first makes the count below final, and a std::thread destroyed while still joinable
  // would terminate the process.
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
    // The move captures hand over the two references, leaving a and b null on this thread, so one
    // of the two clear() calls must be the last release. The lambda is mutable because clear()
    // changes the captured handle.
    std::thread t1([h = std::move(a)]() mutable { h.clear(); });
    std::thread t2([h = std::move(b)]() mutable { h.clear(); });
    t1.join();
    t2.join();
  }
  // One teardown per round: a lost last release would leave the total under 200, a doubled one
  // would push it over.
  EXPECT_EQ(teardowns.count, 200);
}

// --- Construction -----------------------------------------------------------

android::sp<Probe> returnsNull() {
  // The return statement copy-initializes the handle, so this compiles only while a null constant
  // converts implicitly and without ambiguity.
  return NULL;
}  // the form older service code uses
// A literal 0 is an int that converts equally well to a pointer and to std::nullptr_t, so
// constructor overloads for both can make this form ambiguous.
android::sp<Probe> returnsZero() {
  return 0;
}

struct ConstructionCase {
  const char* name;
  // Builds a handle, given a fresh object it may take.
  std::function<android::sp<Probe>(Probe*)> make;
  // False means make ignores the pointer it is given, so the test still has to dispose of the
  // object itself.
  bool takesObject;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of a dump of its bytes.
void PrintTo(const ConstructionCase& c, std::ostream* os) {
  *os << c.name;
}

class HandleConstructionTest : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(HandleConstructionTest, TakesTheObjectOrIsNull) {
  Teardowns teardowns;
  // Kept as a raw pointer so that the test adds no reference of its own and the counts below show
  // just what the tested form did.
  Probe* const object = new Probe(&teardowns);
  {
    // The inner scope ends this handle before the final check. When the form took the object, its
    // only reference goes at the closing brace, so object must not be used after that.
    const android::sp<Probe> handle = GetParam().make(object);
    if (GetParam().takesObject) {
      EXPECT_EQ(handle.get(), object);
      EXPECT_EQ(object->getStrongCount(), 1);
    } else {
      EXPECT_EQ(handle.get(), nullptr);
      EXPECT_TRUE(handle == nullptr);
      EXPECT_FALSE(handle);
      EXPECT_EQ(object->getStrongCount(), kNeverOwnedCount);  // no counting call on it
    }
  }
  // A form that yields null leaves the object without an owner. This handle takes its first
  // reference and drops it at once, so both kinds of case arrive at one teardown.
  if (!GetParam().takesObject) android::sp<Probe> release(object);
  EXPECT_EQ(teardowns.count, 1);
}

// Each name becomes part of a test's name, so it has to be unique within the list and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, HandleConstructionTest,
    ::testing::Values(
        ConstructionCase{"RawPointer", [](Probe* p) { return android::sp<Probe>(p); }, true},
        ConstructionCase{"RawPointerCopyInit",
                         [](Probe* p) {
                           // Copy-initialization from a raw pointer, unlike the direct form in the
                           // case before, is rejected by the compiler if the constructor is
                           // explicit.
                           android::sp<Probe> h = p;
                           return h;
                         },
                         true},
        ConstructionCase{"Default", [](Probe*) { return android::sp<Probe>(); }, false},
        ConstructionCase{"Nullptr", [](Probe*) { return android::sp<Probe>(nullptr); }, false},
        ConstructionCase{"NullptrCopyInit",
                         [](Probe*) {
                           android::sp<Probe> h = nullptr;
                           return h;
                         },
                         false},
        ConstructionCase{"NULL", [](Probe*) { return android::sp<Probe>(NULL); }, false},
        ConstructionCase{"NULLCopyInit",
                         [](Probe*) {
                           android::sp<Probe> h = NULL;
                           return h;
                         },
                         false},
        ConstructionCase{"Zero", [](Probe*) { return android::sp<Probe>(0); }, false},
        ConstructionCase{"ZeroCopyInit",
                         [](Probe*) {
                           android::sp<Probe> h = 0;
                           return h;
                         },
                         false},
        ConstructionCase{"ReturnNULL", [](Probe*) { return returnsNull(); }, false},
        ConstructionCase{"ReturnZero", [](Probe*) { return returnsZero(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandleTest, CopyMoveAndConvertingConstruction) {
  android::sp<Probe> derived = makeProbe();
  Probe* const object = derived.get();

  android::sp<Probe> copy(derived);
  Handle converted(derived);
  // One reference each for derived, copy and converted.
  EXPECT_EQ(object->getStrongCount(), 3);

  android::sp<Probe> moved(std::move(copy));
  Handle convertedMove(std::move(moved));
  EXPECT_EQ(object->getStrongCount(), 3);  // moves hand a reference over
  EXPECT_EQ(copy.get(), nullptr);          // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.get(), nullptr);         // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(convertedMove == object);
  EXPECT_TRUE(converted == derived);

  // Adding const to the pointee goes through the converting constructor and takes a fourth
  // reference to the same object.
  const android::sp<const Probe> readOnly(derived);
  EXPECT_EQ(readOnly.get(), object);
  EXPECT_EQ(object->getStrongCount(), 4);

  android::sp<Probe> none;
  // Converting from a null handle, by copy and then by move, has no object to count, so it must
  // give null without a counting call.
  Handle fromNone(none);
  Handle fromMovedNone(std::move(none));
  EXPECT_EQ(fromNone.get(), nullptr);
  EXPECT_EQ(fromMovedNone.get(), nullptr);
}

// --- Assignment ---------------------------------------------------------------

// An object that holds handles of its own: to a next object (a list), or to
// itself (an object that keeps itself alive until it lets go).
class Node : public android::IInterface {
 public:
  // The string is borrowed and written to by the destructor, so it has to outlive the node.
  Node(char name, std::string* tornDown) : name_(name), tornDown_(tornDown) {}
  char name() const { return name_; }

  android::sp<Node> next;
  // Has the interface type rather than Node, so assigning a Node handle to it exercises the
  // converting forms of assignment.
  Handle any;

 protected:
  // The body runs before the member handles are destroyed, so an owner's name is recorded ahead of
  // anything it releases: a node 'a' holding the last reference to 'b' yields "ab". Being
  // protected, the destructor leaves deletion to the reference count.
  ~Node() override { tornDown_->push_back(name_); }

 private:
  char name_;
  std::string* tornDown_;
};

// The objects of one case, named by letters, and what became of them. A
// torn-down node is never touched again: only its name is kept.
class Nodes {
 public:
  // Returns a node that nobody owns yet; the caller must put it in a handle or it leaks. The node
  // keeps the address of tornDown_, so this Nodes object must stay in place and outlive its nodes.
  Node* raw(char name) {
    Node* node = new Node(name, &tornDown_);
    // Stores a plain pointer, so the bookkeeping adds nothing to the counts that state() reports.
    made_.emplace_back(name, node);
    return node;
  }
  android::sp<Node> make(char name) { return android::sp<Node>(raw(name)); }
  // An object whose only reference is its own `next` (or `any`).
  Node* selfOwned(char name, bool throughAny = false) {
    Node* node = raw(name);
    if (throughAny) {
      node->any = node;
    } else {
      // The node's count is now 1, held by its own member. The cycle keeps it alive with no
      // outside handle until that member is overwritten or cleared, which destroys the node in the
      // middle of the operation.
      node->next = node;
    }
    return node;
  }

  // "holds <name|null|gone>; live <name:count ...>; torn down <names>"
  std::string state(const android::IInterface* target) const { return state(nameOf(target)); }
  // Takes the held text directly for cases where the target handle was a member of a destroyed
  // node and can no longer be read.
  std::string state(const std::string& held) const {
    std::string live;
    for (const auto& [name, node] : made_) {
      // This has to come before getStrongCount(), because the stored pointer dangles once the node
      // is torn down.
      if (tornDown(name)) continue;
      live += std::string(live.empty() ? "" : " ") + name + ":" +
              std::to_string(node->getStrongCount());
    }
    // Empty parts leave their spacing behind, and the expected strings rely on it: "live ;" when
    // no node is left, and a trailing space after "torn down" when none was destroyed.
    return "holds " + held + "; live " + live + "; torn down " + tornDown_;
  }

 private:
  // Looks up by letter, so two nodes of one case must not share a name: the teardown of one would
  // hide the other.
  bool tornDown(char name) const { return tornDown_.find(name) != std::string::npos; }

  std::string nameOf(const android::IInterface* target) const {
    if (target == nullptr) return "null";
    for (const auto& [name, node] : made_) {
      // Dead nodes are ruled out first, since a later node may occupy the same address. The cast
      // compares both sides as interface pointers, the type the target comes in.
      if (!tornDown(name) && static_cast<const android::IInterface*>(node) == target) {
        return {name};
      }
    }
    // A target that is neither null nor a live node is reported as "?" without being dereferenced,
    // so the case fails with a readable string.
    return "?";
  }

  std::vector<std::pair<char, Node*>> made_;
  // Teardown order is kept as well as membership, which is how "ab" can be told from "ba".
  std::string tornDown_;
};

struct AssignmentCase {
  const char* name;
  // Runs the form and returns Nodes::state() while its handles still live.
  std::function<std::string(Nodes&)> run;
  const char* expected;
  // Where Debian's libutils mishandles the form: what it does instead.
  const char* systemFault = nullptr;
};

void PrintTo(const AssignmentCase& c, std::ostream* os) {
  *os << c.name;
}

class HandleAssignmentTest : public ::testing::TestWithParam<AssignmentCase> {};

TEST_P(HandleAssignmentTest, LeavesTargetCountsAndTeardowns) {
  // Comes before the form is run, because some of these faults abort the whole process, which no
  // expectation could report.
  SKIP_ON_SYSTEM_PLATFORM(GetParam().systemFault);
  // Lives in the test body, so it is still there when the handles inside run are destroyed on
  // return and their nodes append to its string. The returned state was built before those
  // teardowns.
  Nodes nodes;
  EXPECT_EQ(GetParam().run(nodes), GetParam().expected);
}

constexpr const char* kDestroysOwnerTwice =
    "libutils releases the old object before it stores the new pointer, so the dying "
    "owner releases it again and aborts (decStrong called too many times)";

INSTANTIATE_TEST_SUITE_P(
    Forms, HandleAssignmentTest,
    ::testing::Values(
        AssignmentCase{"CopyAnotherObject",
                       [](Nodes& n) {
                         auto a = n.make('a'), b = n.make('b');
                         a = b;
                         // The state is read while both a and b are in scope, hence b:2.
                         return n.state(a.get());
                       },
                       "holds b; live b:2; torn down a"},
        AssignmentCase{"CopyAnotherHandleOfTheSameObject",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         auto a2 = a;
                         a = a2;
                         return n.state(a.get());
                       },
                       "holds a; live a:2; torn down "},
        AssignmentCase{"CopyItselfHoldingTheOnlyReference",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         auto& alias = a;
                         a = alias;
                         return n.state(a.get());
                       },
                       "holds a; live a:1; torn down "},
        AssignmentCase{"CopyANullHandle",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         const android::sp<Node> none;
                         a = none;
                         return n.state(a.get());
                       },
                       "holds null; live ; torn down a"},
        AssignmentCase{"CopyIntoANullHandle",
                       [](Nodes& n) {
                         auto b = n.make('b');
                         android::sp<Node> target;
                         target = b;
                         return n.state(target.get());
                       },
                       "holds b; live b:2; torn down "},
        AssignmentCase{"ConvertingCopy",
                       [](Nodes& n) {
                         Handle target = n.make('a');
                         auto b = n.make('b');
                         target = b;
                         return n.state(target.get());
                       },
                       "holds b; live b:2; torn down a"},
        AssignmentCase{"Move",
                       [](Nodes& n) {
                         auto a = n.make('a'), b = n.make('b');
                         // The reference changes hands without a new one being taken, so b ends at
                         // 1 where the copying form gives 2.
                         a = std::move(b);
                         EXPECT_EQ(b.get(), nullptr);  // NOLINT(bugprone-use-after-move)
                         return n.state(a.get());
                       },
                       "holds b; live b:1; torn down a"},
        AssignmentCase{"ConvertingMove",
                       [](Nodes& n) {
                         Handle target = n.make('a');
                         auto b = n.make('b');
                         target = std::move(b);
                         EXPECT_EQ(b.get(), nullptr);  // NOLINT(bugprone-use-after-move)
                         return n.state(target.get());
                       },
                       "holds b; live b:1; torn down a"},
        AssignmentCase{"MoveItself",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         auto& alias = a;
                         // Emptying the source after taking its pointer would clear the target
                         // too, as they are one handle; the expected result keeps the object with
                         // its count of 1.
                         a = std::move(alias);
                         return n.state(a.get());
                       },
                       "holds a; live a:1; torn down ",
                       "libutils releases the object on a self-move and leaves the handle null"},
        AssignmentCase{"RawPointer",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         // The new node arrives unowned, and the assignment must take its first
                         // reference, giving b:1.
                         a = n.raw('b');
                         return n.state(a.get());
                       },
                       "holds b; live b:1; torn down a"},
        AssignmentCase{"Nullptr",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         a = nullptr;
                         return n.state(a.get());
                       },
                       "holds null; live ; torn down a"},
        AssignmentCase{"NULL",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         // Must resolve to a single assignment operator although NULL may be an
                         // integer constant rather than a pointer.
                         a = NULL;
                         return n.state(a.get());
                       },
                       "holds null; live ; torn down a"},
        AssignmentCase{"Zero",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         a = 0;
                         return n.state(a.get());
                       },
                       "holds null; live ; torn down a"},
        AssignmentCase{"Clear",
                       [](Nodes& n) {
                         auto a = n.make('a');
                         a.clear();
                         return n.state(a.get());
                       },
                       "holds null; live ; torn down a"},
        AssignmentCase{"CopyFromAMemberOfTheReleasedObject",
                       [](Nodes& n) {
                         auto head = n.make('a');
                         head->next = n.make('b');
                         // The source handle lives inside 'a', which this assignment destroys. So
                         // 'b' must be acquired first (1 to 2); then 'a' is released and its
                         // teardown drops next (2 to 1). Releasing 'a' first would free both the
                         // source and 'b'.
                         head = head->next;  // pops the list's first node
                         return n.state(head.get());
                       },
                       "holds b; live b:1; torn down a"},
        AssignmentCase{"MoveFromAMemberOfTheReleasedObject",
                       [](Nodes& n) {
                         auto head = n.make('a');
                         head->next = n.make('b');
                         // The pointer has to be taken out of next and next set to null before 'a'
                         // is released. Then the teardown of 'a' finds nothing to drop and 'b'
                         // keeps its count of 1.
                         head = std::move(head->next);
                         return n.state(head.get());
                       },
                       "holds b; live b:1; torn down a",
                       "libutils releases the old object first and then reads the source, "
                       "which that release freed"},
        AssignmentCase{"CopyIntoAHandleTheReleasedObjectOwns",
                       [](Nodes& n) {
                         auto b = n.make('b');
                         // The target is a member of 'a' and holds its only reference. With 'b'
                         // acquired (1 to 2) and stored, releasing 'a' destroys it, and its next
                         // then drops 'b' back to 1. Once that release is done the target handle
                         // no longer exists, so the operator must not touch it again.
                         n.selfOwned('a')->next = b;  // 'a' lets go of itself
                         return n.state("gone");
                       },
                       "holds gone; live b:1; torn down a", kDestroysOwnerTwice},
        AssignmentCase{"ConvertingCopyIntoAHandleTheReleasedObjectOwns",
                       [](Nodes& n) {
                         auto b = n.make('b');
                         n.selfOwned('a', true)->any = b;
                         return n.state("gone");
                       },
                       "holds gone; live b:1; torn down a", kDestroysOwnerTwice},
        AssignmentCase{"MoveIntoAHandleTheReleasedObjectOwns",
                       [](Nodes& n) {
                         auto b = n.make('b');
                         // The local b gives up its reference, so next holds the only one.
                         // Releasing 'a' tears it down, and its next then takes 'b' along, in the
                         // order "ab".
                         n.selfOwned('a')->next = std::move(b);  // 'a' takes 'b' down with it
                         return n.state("gone");
                       },
                       "holds gone; live ; torn down ab", kDestroysOwnerTwice},
        AssignmentCase{"NullIntoAHandleTheReleasedObjectOwns",
                       [](Nodes& n) {
                         // Null must be stored before 'a' is released, so that the dying node
                         // finds its next empty and does not release itself a second time.
                         n.selfOwned('a')->next = nullptr;
                         return n.state("gone");
                       },
                       "holds gone; live ; torn down a", kDestroysOwnerTwice},
        AssignmentCase{"ClearAHandleTheReleasedObjectOwns",
                       [](Nodes& n) {
                         n.selfOwned('a')->next.clear();
                         return n.state("gone");
                       },
                       "holds gone; live ; torn down a", kDestroysOwnerTwice}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Comparison and order -----------------------------------------------------

// Checks all six operators on (a, b) against the ranks of their pointers.
template <typename A, typename B>
void expectComparesAsRanks(const A& a, const B& b, int rankA, int rankB) {
  // The ranks are plain integers, so their built-in comparisons give the expected answer for each
  // operator, equal ranks included.
  EXPECT_EQ(a == b, rankA == rankB);
  EXPECT_EQ(a != b, rankA != rankB);
  EXPECT_EQ(a < b, rankA < rankB);
  EXPECT_EQ(a > b, rankA > rankB);
  EXPECT_EQ(a <= b, rankA <= rankB);
  EXPECT_EQ(a >= b, rankA >= rankB);
}

TEST(HandleComparisonTest, SixOperatorsAgreeWithPointerOrder) {
  android::sp<Probe> x = makeProbe(), y = makeProbe();
  // Puts the lower address in x, so that an index into the arrays below equals the rank of its
  // pointer.
  if (std::less<Probe*>()(y.get(), x.get())) std::swap(x, y);
  // Rank 0: null, 1: the lower address, 2: the higher one.
  const android::sp<Probe> derived[] = {nullptr, x, y};
  const Handle base[] = {nullptr, x, y};
  const android::sp<const Probe> readOnly[] = {nullptr, x, y};
  // Raw pointers hold no references; x and y keep the objects alive during the loops.
  android::IInterface* const raw[] = {nullptr, x.get(), y.get()};

  // All nine pairs are tried, covering null against null, each object against itself, and both
  // directions of every unequal pair.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      SCOPED_TRACE(testing::Message() << "ranks " << i << " and " << j);
      expectComparesAsRanks(base[i], base[j], i, j);
      expectComparesAsRanks(derived[i], base[j], i, j);  // converted to the common type
      expectComparesAsRanks(readOnly[i], derived[j], i, j);
      expectComparesAsRanks(base[i], raw[j], i, j);
      expectComparesAsRanks(raw[i], base[j], i, j);
      // A nullptr literal does not depend on j, so these checks run once for each i, with the
      // literal at rank 0.
      if (j == 0) {
        EXPECT_EQ(base[i] == nullptr, i == 0);
        EXPECT_EQ(base[i] != nullptr, i != 0);
        EXPECT_EQ(nullptr == base[i], i == 0);
        EXPECT_EQ(nullptr != base[i], i != 0);
#ifdef CALLBACKMANAGER_PLATFORM_BUNDLED
        // libutils declares these four but they do not compile there.
        expectComparesAsRanks(base[i], nullptr, i, 0);
        expectComparesAsRanks(nullptr, base[i], 0, i);
#endif
      }
    }
  }
}

TEST(HandleComparisonTest, OrderedContainersKeyOnTheObject) {
  const Handle low = makeProbe(), high = makeProbe();
  const Handle none;
  // The names low and high do not promise an address order, so the expected sequence is chosen by
  // comparing the actual pointers.
  const auto ordered = std::less<android::IInterface*>()(low.get(), high.get())
                           ? std::vector<Handle>{none, low, high}
                           : std::vector<Handle>{none, high, low};

  const Handle lowAgain(low);
  // Five handles but three distinct pointers, so lowAgain and low collapse into one element.
  std::set<Handle> set{high, lowAgain, none, low, high};
  EXPECT_EQ(std::vector<Handle>(set.begin(), set.end()), ordered);
  // Neither handle being less than the other is what ordered containers treat as the same key.
  EXPECT_FALSE(std::less<Handle>()(low, lowAgain));
  EXPECT_FALSE(std::less<Handle>()(lowAgain, low));
  EXPECT_TRUE(std::less<Handle>()(none, low));

  std::map<Handle, int> byHandle;
  ++byHandle[low];
  // Finds the entry made through low, since the key is the pointer and not the handle, and raises
  // its value to 2.
  ++byHandle[lowAgain];
  ++byHandle[high];
  EXPECT_EQ(byHandle.size(), 2u);
  EXPECT_EQ(byHandle[low], 2);
  // Uses count() because operator[] would insert the null key it is asked about.
  EXPECT_EQ(byHandle.count(none), 0u);
  // low, lowAgain, ordered[1 or 2], one set element and one map key
  EXPECT_EQ(low->getStrongCount(), 5);
}

}  // namespace
}  // namespace testsupport
