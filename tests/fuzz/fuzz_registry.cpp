// libFuzzer target: input bytes decode to a sequence of operations, run on
// the registry and on the reference model side by side. A mismatch prints
// the shortest trace found and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/Model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxOps = 512;
  auto ops = testsupport::decodeOps(data, size);
  if (ops.size() > kMaxOps) ops.resize(kMaxOps);
  if (const auto problem = testsupport::checkAgainstModel(ops)) {
    const auto shortest = testsupport::shrink(ops);
    std::fprintf(stderr, "mismatch: %s\nshortest failing trace (%zu steps): %s\n%s",
                 problem->c_str(), shortest.size(),
                 testsupport::checkAgainstModel(shortest).value_or("?").c_str(),
                 testsupport::describe(shortest).c_str());
    std::abort();
  }
  return 0;
}
