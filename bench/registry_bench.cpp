// Benchmarks of the registry, each beside a baseline measured in the same
// run; the summary at the end prints the ratios.
//
//   find      findCallbackHandlers into an empty set, N objects of one type
//             over P clients, objects of three other types interleaved;
//             beside the result floor (copy-constructing a set of the same
//             N pairs) and the hand-written registry (NaiveRegistry.h)
//   get       getCallbackHandler beside one std::map::find plus a handle
//             assignment
//   churn     a withdrawal and a subscription with S subscriptions present,
//             per operation, and memory per subscription
//   mix       1..16 threads on the event path (lookups of types with 256
//             subscribers, 3% subscription changes); throughput relative to
//             one thread, for the registry and the hand-written one
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <CallbackManager.h>
#include <android/log.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NaiveRegistry.h"

namespace {

using Handle = android::sp<android::IInterface>;
struct Client : android::IInterface {};

constexpr int32_t kType = 0x10;
constexpr int kInterleave = 4;  // one object in four is of kType

// A registry populated for the find benchmarks: N objects of kType in
// blocks per client, each followed by objects of three other types.
template <typename Registry>
struct Populated {
  Registry registry;
  std::vector<Handle> clients;
  CallbackHandlerSet expected;

  Populated(int n, int p) {
    for (int c = 0; c < p; ++c) {
      clients.push_back(new Client);
      registry.addClient(c, clients.back());
    }
    for (int j = 0; j < n; ++j) {
      const int32_t client = static_cast<int32_t>(static_cast<int64_t>(j) * p / n);
      for (int k = 0; k < kInterleave; ++k) {
        const int32_t id = j * kInterleave + k;
        registry.addCallbackObject(client, id, kType + k);
      }
      expected.emplace(j * kInterleave, clients[client]);
    }
  }
};

struct Manager : CallbackManager {
  Manager() : CallbackManager(CALLBACK_MANAGE_TYPE_SERVICE) {}
};

template <typename Registry>
Populated<Registry>& populated(int n, int p) {
  static std::map<std::pair<int, int>, std::unique_ptr<Populated<Registry>>> cache;
  auto& slot = cache[{n, p}];
  if (!slot) slot = std::make_unique<Populated<Registry>>(n, p);
  return *slot;
}

void Floor(benchmark::State& state) {
  const auto& source = populated<Manager>(state.range(0), state.range(1)).expected;
  for (auto _ : state) {
    CallbackHandlerSet copy(source);
    benchmark::DoNotOptimize(copy);
  }
}

// findCallbackHandlers into an empty set, with either registry.
template <typename Registry>
void Find(benchmark::State& state) {
  auto& p = populated<Registry>(state.range(0), state.range(1));
  for (auto _ : state) {
    CallbackHandlerSet found;
    p.registry.findCallbackHandlers(kType, found);
    benchmark::DoNotOptimize(found);
  }
  CallbackHandlerSet found;
  p.registry.findCallbackHandlers(kType, found);
  if (found != p.expected) state.SkipWithError("wrong result");
}

void MapFindAssign(benchmark::State& state) {
  std::map<int32_t, Handle> map;
  for (int32_t i = 0; i < 1024; ++i) map.emplace(i, new Client);
  Handle handle;
  int32_t id = 0;
  for (auto _ : state) {
    handle = map.find(id)->second;
    id = (id + 1) & 1023;
    benchmark::DoNotOptimize(handle);
  }
}

void Get(benchmark::State& state) {
  Manager manager;
  Handle client = new Client;
  manager.addClient(1, client);
  for (int32_t i = 0; i < 1024; ++i) manager.addCallbackObject(1, i, kType);
  Handle handle;
  int32_t id = 0;
  for (auto _ : state) {
    manager.getCallbackHandler(id, handle);
    id = (id + 1) & 1023;
    benchmark::DoNotOptimize(handle);
  }
}

// S subscriptions over 64 types and 64 clients; the churn withdraws and
// re-subscribes one client's 64 objects in turn (a client's objects have
// neighbouring IDs), so it measures the cost of the structure's size.
void Churn(benchmark::State& state) {
  const int s = static_cast<int>(state.range(0));
  const size_t heapBefore = mallinfo2().uordblks;
  auto manager = std::make_unique<Manager>();
  std::vector<Handle> clients;
  for (int c = 0; c < 64; ++c) {
    clients.push_back(new Client);
    manager->addClient(c, clients.back());
  }
  const size_t heapClients = mallinfo2().uordblks;
  for (int32_t id = 0; id < s; ++id) manager->addCallbackObject(id % 64, id, id / 64 % 64);
  const double bytes = static_cast<double>(mallinfo2().uordblks - heapClients) / s;
  const int32_t base = s / 2 / 64 * 64;  // one block of 64 neighbouring IDs
  int32_t k = 0;
  for (auto _ : state) {
    const int32_t id = base + k;
    manager->removeCallbackObject(id % 64, id, id / 64 % 64);
    manager->addCallbackObject(id % 64, id, id / 64 % 64);
    k = (k + 1) & 63;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["bytes_per_subscription"] = bytes;
  manager.reset();
  benchmark::DoNotOptimize(heapBefore);
}

// The event path from many threads: lookups of four types with 256
// subscribers each, one operation in 32 a subscription change.
template <typename Registry>
void Mix(benchmark::State& state) {
  // Leaked on purpose: shared by every thread count's run.
  static auto* shared = new Populated<Registry>(256, 16);
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  const int32_t churnId = 1'000'000 + static_cast<int32_t>(state.thread_index());
  int32_t n = 0;
  for (auto _ : state) {
    if ((++n & 31) == 0) {
      shared->registry.addCallbackObject(0, churnId, kType + 1);
      shared->registry.removeCallbackObject(0, churnId, kType + 1);
    } else {
      CallbackHandlerSet found;
      shared->registry.findCallbackHandlers(kType + static_cast<int32_t>(rng() % kInterleave),
                                            found);
      benchmark::DoNotOptimize(found);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ignoreLog(const __android_logger_data*, const char*) {}

// Console output as usual, and a record of each result for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      std::string name = run.run_name.str();
      time_[name] = run.GetAdjustedRealTime();
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rate_[name] = items->second;
      const auto bytes = run.counters.find("bytes_per_subscription");
      if (bytes != run.counters.end()) bytes_[name] = bytes->second;
    }
  }

  void print() const {
    std::printf("\nSummary (ratios of figures measured in this run)\n");
    std::printf("\nfindCallbackHandlers into an empty set (N objects of the type, P clients)\n");
    std::printf("  %6s %5s  %12s  %12s  %12s\n", "N", "P", "vs floor", "naive/floor", "vs naive");
    for (int n : {1, 16, 256, 4096, 65536}) {
      for (int p : {1, 16, 1024}) {
        const std::string args = "/" + std::to_string(n) + "/" + std::to_string(p);
        const double floor = get(time_, "Floor" + args), find = get(time_, "Find" + args),
                     naive = get(time_, "NaiveFind" + args);
        if (floor > 0 && find > 0 && naive > 0) {
          std::printf("  %6d %5d  %11.2fx  %11.2fx  %11.2fx\n", n, p, find / floor, naive / floor,
                      find / naive);
        }
      }
    }
    const double get1 = get(time_, "Get"), map1 = get(time_, "MapFindAssign");
    if (get1 > 0 && map1 > 0) {
      std::printf("\ngetCallbackHandler vs map find + handle assignment: %.2fx\n", get1 / map1);
    }
    const double t1k = get(time_, "Churn/1000");
    if (t1k > 0) std::printf("\nSubscription churn (per operation, relative to 1,000 present)\n");
    for (int s : {1000, 10000, 100000, 1000000}) {
      const std::string name = "Churn/" + std::to_string(s);
      if (t1k > 0 && get(time_, name) > 0) {
        std::printf("  %8d present: %6.2fx, %6.1f bytes per subscription\n", s,
                    get(time_, name) / t1k, get(bytes_, name));
      }
    }
    if (get(rate_, "Mix<Manager>/real_time/threads:1") <= 0) return;
    std::printf("\nEvent-path mix, aggregate throughput relative to one thread\n");
    std::printf("  %8s  %10s  %10s\n", "threads", "registry", "naive");
    for (int t : {1, 2, 4, 8, 16}) {
      const std::string suffix = "/real_time/threads:" + std::to_string(t);
      const double ours =
          get(rate_, "Mix<Manager>" + suffix) / get(rate_, "Mix<Manager>/real_time/threads:1");
      const double naive = get(rate_, "Mix<NaiveRegistry>" + suffix) /
                           get(rate_, "Mix<NaiveRegistry>/real_time/threads:1");
      std::printf("  %8d  %9.2fx  %9.2fx\n", t, ours, naive);
    }
  }

 private:
  static double get(const std::map<std::string, double>& m, const std::string& k) {
    const auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> time_, rate_, bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  __android_log_set_logger(ignoreLog);  // the churn's warnings are not the point
  for (int n : {1, 16, 256, 4096, 65536}) {
    for (int p : {1, 16, 1024}) {
      // Adjacent, so that each ratio compares figures taken moments apart.
      benchmark::RegisterBenchmark("Floor", Floor)->Args({n, p});
      benchmark::RegisterBenchmark("Find", Find<Manager>)->Args({n, p});
      benchmark::RegisterBenchmark("NaiveFind", Find<NaiveRegistry>)->Args({n, p});
    }
  }
  benchmark::RegisterBenchmark("MapFindAssign", MapFindAssign);
  benchmark::RegisterBenchmark("Get", Get);
  for (int s : {1000, 10000, 100000, 1000000}) benchmark::RegisterBenchmark("Churn", Churn)->Arg(s);
  for (int t : {1, 2, 4, 8, 16}) {
    benchmark::RegisterBenchmark("Mix<Manager>", Mix<Manager>)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark("Mix<NaiveRegistry>", Mix<NaiveRegistry>)
        ->Threads(t)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  benchmark::Shutdown();
  return 0;
}
