// RefBase's lifecycle as service objects see it: the count of a new object,
// the onFirstRef() and onLastStrongRef() hooks, and where the last release
// runs the teardown. Runs unchanged on Debian's libutils and the bundled
// layer.
#include <binder/IInterface.h>
#include <gtest/gtest.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/PlatformMode.h"

namespace testsupport {
namespace {

// Records its hooks and teardown as one line of events, naming the ids that
// the test has labelled (the addresses of its handles).
class Watched : public android::IInterface {
 public:
  // Both pointers are borrowed: the hooks and the destructor still use them during the last
  // release, so the string and the map must outlive the object.
  explicit Watched(std::string* events, const std::map<const void*, std::string>* labels)
      : events_(events), labels_(labels) {}

 protected:
  void onFirstRef() override { add("first(" + std::to_string(getStrongCount()) + ")"); }
  // `id` is whatever the releasing call handed to decStrong(); an sp passes its own address. The
  // label is looked up only now, so a handle may be labelled any time before its last release. An
  // id without a label is recorded as "?".
  void onLastStrongRef(const void* id) override {
    const auto label = labels_->find(id);
    add("last(" + (label != labels_->end() ? label->second : std::string("?")) + "," +
        std::to_string(getStrongCount()) + ")");
  }
  ~Watched() override { add("destroyed"); }

 private:
  // Separates events with single spaces and puts none in front of the first, so the result
  // compares directly with an expected literal.
  void add(const std::string& event) { *events_ += (events_->empty() ? "" : " ") + event; }

  std::string* events_;
  const std::map<const void*, std::string>* labels_;
};

using WatchedHandle = android::sp<Watched>;

// One case's object and the labels of the ids it may be released by.
struct Scene {
  std::string events;
  std::map<const void*, std::string> labels;
  // The object comes back with no reference taken; the first handle or incStrong() call starts its
  // ownership, and the matching last release deletes it.
  Watched* make() { return new Watched(&events, &labels); }
  void label(const void* id, const char* name) { labels[id] = name; }
};

TEST(LifecycleTest, AnObjectNoHandleHasTakenReportsTheInitialCount) {
  Scene scene;
  Watched* const object = scene.make();
  EXPECT_EQ(object->getStrongCount(), kNeverOwnedCount);
  EXPECT_EQ(scene.events, "");
  // Declared after `scene`, so it is destroyed first and its teardown events still have a string
  // to go to. The first reference replaces the initial count instead of adding to it, hence
  // exactly 1.
  WatchedHandle handle(object);
  EXPECT_EQ(object->getStrongCount(), 1);
  EXPECT_EQ(scene.events, "first(1)");
}

struct HookCase {
  const char* name;
  std::function<void(Scene&)> run;  // everything it makes is gone when it returns
  const char* events;
};

void PrintTo(const HookCase& c, std::ostream* os) {
  *os << c.name;
}

class LifecycleHookTest : public ::testing::TestWithParam<HookCase> {};

TEST_P(LifecycleHookTest, FireOnceEachAroundTheObjectsLife) {
  Scene scene;
  GetParam().run(scene);
  // Compared only after run() has returned, so releases by the handles' destructors at the end of
  // the lambda are included.
  EXPECT_EQ(scene.events, GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LifecycleHookTest,
    ::testing::Values(HookCase{"OneHandle",
                               [](Scene& s) {
                                 WatchedHandle h(s.make());
                                 s.label(&h, "h");
                               },
                               "first(1) last(h,0) destroyed"},
                      HookCase{"CopiesInBetweenCallNoHook",
                               [](Scene& s) {
                                 WatchedHandle h(s.make());
                                 s.label(&h, "h");
                                 {
                                   // The count goes 1, 2 with `c`, 3 with `d`, and back to 1 at
                                   // the closing brace. It does not reach zero, so no hook is due.
                                   WatchedHandle c(h);
                                   WatchedHandle d;
                                   d = c;
                                 }
                                 WatchedHandle again(h);  // back to 2, not a first reference
                                 again.clear();
                                 h.clear();
                               },
                               "first(1) last(h,0) destroyed"},
                      HookCase{"LastHolderIsACopy",
                               [](Scene& s) {
                                 WatchedHandle h(s.make());
                                 WatchedHandle c(h);
                                 s.label(&c, "c");
                                 // Drops the count from 2 to 1. Were this the last release, the
                                 // event would read "last(?,0)", as only `c` is labelled.
                                 h.clear();
                                 c.clear();
                               },
                               "first(1) last(c,0) destroyed"},
                      HookCase{"MovedHandle",
                               [](Scene& s) {
                                 WatchedHandle h(s.make());
                                 // The move hands over the reference without changing the count.
                                 // `h` is left empty and releases nothing, so the final release
                                 // carries the address of `m`, although `h` took the reference.
                                 WatchedHandle m(std::move(h));
                                 s.label(&m, "m");
                               },
                               "first(1) last(m,0) destroyed"},
                      HookCase{"AssignedOver",
                               [](Scene& s) {
                                 WatchedHandle h(s.make());
                                 s.label(&h, "h");
                                 h = nullptr;
                                 s.events += " |";  // the release happened during the assignment
                               },
                               "first(1) last(h,0) destroyed |"},
                      HookCase{"BaseHandle",
                               [](Scene& s) {
                                 // The temporary handle is gone by the end of this statement,
                                 // leaving `base` as the sole owner. Its release through the base
                                 // type must still reach Watched's hook and destructor.
                                 android::sp<android::IInterface> base(WatchedHandle(s.make()));
                                 s.label(&base, "base");
                               },
                               "first(1) last(base,0) destroyed"},
                      HookCase{"CountingCalls",
                               [](Scene& s) {
                                 Watched* object = s.make();
                                 // Only the addresses matter, as two distinct ids; the values are
                                 // not read.
                                 const char one = 0, two = 0;
                                 s.label(&one, "one");
                                 object->incStrong(&one);
                                 object->incStrong(&two);
                                 object->decStrong(&two);
                                 // The counts run 1, 2, 1, 0, so this call deletes the object and
                                 // `object` dangles afterwards.
                                 object->decStrong(&one);
                               },
                               "first(1) last(one,0) destroyed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last release runs the hook and the destructor on the releasing thread,
// and they see what every earlier holder wrote (ThreadSanitizer checks the
// ordering in the tsan build).
class Shared : public android::IInterface {
 public:
  explicit Shared(std::atomic<int>* sums) : sums_(sums) {}
  int written[2] = {0, 0};  // one per releasing thread, plain writes

 protected:
  void onLastStrongRef(const void* /*id*/) override { hookThread_ = std::this_thread::get_id(); }
  ~Shared() override {
    const bool sameThread = hookThread_ == std::this_thread::get_id();
    // A good round adds 1 + 2 = 3. The penalty keeps a wrong thread from being hidden by other
    // rounds: one such round among 200 gives 199 * 3 - 1000 = -403, not 600.
    sums_->fetch_add(sameThread ? written[0] + written[1] : -1000);
  }

 private:
  std::atomic<int>* sums_;
  std::thread::id hookThread_;
};

TEST(LifecycleTest, LastReleaseOnAnotherThreadSeesEveryHoldersWrites) {
  constexpr int kRounds = 200;
  std::atomic<int> sums{0};
  for (int round = 0; round < kRounds; ++round) {
    android::sp<Shared> first(new Shared(&sums));
    android::sp<Shared> second(first);
    std::atomic<bool> go{false};
    // Takes the handle by value, so each thread owns its reference and clear() gives it up inside
    // the thread. `go` is captured by reference and outlives both threads because they are joined
    // within the round.
    auto release = [&go](android::sp<Shared> mine, int slot) {
      while (!go.load()) std::this_thread::yield();
      mine->written[slot] = slot + 1;  // before this holder lets go
      mine.clear();
    };
    // Moving both handles leaves this thread without a reference, so the last release falls to `a`
    // or `b`, whichever clears later.
    std::thread a(release, std::move(first), 0);
    std::thread b(release, std::move(second), 1);
    // Both threads spin until this store, which brings their releases close together.
    go.store(true);
    a.join();
    b.join();
  }
  EXPECT_EQ(sums.load(), kRounds * 3);
}

TEST(LifecycleTest, TheReleasingThreadRunsTheTeardown) {
  Scene scene;
  std::thread::id releasedOn;
  class Marked : public Watched {
   public:
    Marked(Scene& scene, std::thread::id* releasedOn)
        : Watched(&scene.events, &scene.labels), releasedOn_(releasedOn) {}

   protected:
    // Runs before ~Watched(), within the same release, and so notes the thread that destroys the
    // object.
    ~Marked() override { *releasedOn_ = std::this_thread::get_id(); }

   private:
    std::thread::id* releasedOn_;
  };
  android::sp<Marked> handle(new Marked(scene, &releasedOn));
  // The closure takes over the only reference; it is `mutable` because clear() changes the
  // captured handle.
  std::thread other([h = std::move(handle)]() mutable { h.clear(); });
  // Read before join(), after which get_id() returns the default id. That equals an unset
  // `releasedOn`, so a destructor that had not run would go unnoticed.
  const std::thread::id otherId = other.get_id();
  other.join();
  EXPECT_EQ(releasedOn, otherId);
  // The "?" is the handle inside the closure, whose address the test has not labelled.
  EXPECT_EQ(scene.events, "first(1) last(?,0) destroyed");
}

}  // namespace
}  // namespace testsupport
