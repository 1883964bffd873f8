/*
 * Forks twice to run a test body as PID 1 of a new PID namespace, because `unshare` moves only
 * later children there, not its caller. The innermost process records GoogleTest results in memory
 * and writes them to a pipe once the body returns. The test process reads until end of file, reaps
 * the middle process, then replays each record as its own failure or skip. The PID chooser is
 * separate and is called from inside such a body.
 */
#include "PidNamespace.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Children.h"

namespace testsupport {
namespace {

// One result as it crosses the pipe: a header, then the file name and the
// message.
struct Record {
  // Raw bytes in native layout will do, as both ends of the pipe are forks of one program.
  int32_t type;
  int32_t line;
  uint32_t fileLength;
  uint32_t messageLength;
};

// A pipe may take fewer bytes than asked, hence the loop; any error but EINTR drops the rest
// silently.
void writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
}

void send(int fd, ::testing::TestPartResult::Type type, const char* file, int line,
          const std::string& message) {
  // A result without a source file has a null name, from which a std::string must not be built.
  const std::string name = file == nullptr ? "" : file;
  const Record record{static_cast<int32_t>(type), line, static_cast<uint32_t>(name.size()),
                      static_cast<uint32_t>(message.size())};
  writeAll(fd, &record, sizeof record);
  writeAll(fd, name.data(), name.size());
  writeAll(fd, message.data(), message.size());
}

// The namespace's first process: runs the body and sends what it recorded.
[[noreturn]] void initMain(int out, const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    // Results from all threads go to `results` instead of this forked copy of the test, where
    // nobody would see them.
    const ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    send(out, r.type(), r.file_name(), r.line_number(), r.message());
  }
  // Needed because `_exit` does not flush stdio buffers.
  std::fflush(nullptr);  // what the body printed
  ::_exit(0);
}

// Returns at end of file, which comes once every copy of the write end is closed. The guard limits
// each wait, not the total; the first wait covers the whole body, since nothing is sent before it
// ends.
std::string readAll(int fd, pid_t child, int hangGuardMs) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, hangGuardMs) == 0) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the PID namespace's body did not finish";
      return text;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

void runInNewPidNamespace(const std::function<void()>& body, bool orInAChild, int hangGuardMs) {
  int p[2];
  // Close-on-exec keeps a program started by the body from holding the write end open and delaying
  // end of file.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(p[0]);
    if (::unshare(CLONE_NEWPID) != 0) {
      const std::string why =
          std::string("no PID namespace: unshare(CLONE_NEWPID): ") + std::strerror(errno);
      if (orInAChild) {
        std::printf("%s; running in an ordinary child\n", why.c_str());
        initMain(p[1], body);
      }
      // Sent as a record with exit status 0, so the caller sees a skip and no failure.
      send(p[1], ::testing::TestPartResult::kSkip, __FILE__, __LINE__, why);
      ::_exit(0);
    }
    const pid_t init = ::fork();
    if (init == 0) {
      // Should this process go, its namespace goes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      initMain(p[1], body);
    }
    ::close(p[1]);
    // A normal exit code is passed on; death by a signal or a failed fork becomes 1, which the
    // caller reports.
    int status = 0;
    while (init > 0 && ::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(p[1]);
  // Read before waiting: a child with more output than the pipe holds would block in write and
  // never exit.
  const std::string text = readAll(p[0], outer, hangGuardMs);
  ::close(p[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the PID namespace's first process ended with status " << status;

  std::string skipped;
  bool skip = false;
  std::size_t at = 0;
  while (at + sizeof(Record) <= text.size()) {
    Record record{};
    // Copied out because a record can start at an unaligned offset: 16 header bytes, a 5-byte name
    // and a 1-byte message put the next one at 22.
    std::memcpy(&record, text.data() + at, sizeof record);
    at += sizeof record;
    const std::string file = text.substr(at, record.fileLength);
    at += record.fileLength;
    const std::string message = text.substr(at, record.messageLength);
    at += record.messageLength;
    const auto type = static_cast<::testing::TestPartResult::Type>(record.type);
    // Held back until the loop ends, since GTEST_SKIP returns at once and would lose later
    // failures. The last skip's message wins.
    if (type == ::testing::TestPartResult::kSkip) {
      skip = true;
      skipped = message;
    } else if (type != ::testing::TestPartResult::kSuccess) {
      // Fatal failures are replayed as non-fatal ones, so the remaining records still get through.
      ADD_FAILURE_AT(file.c_str(), record.line) << message;
    }
  }
  if (skip) GTEST_SKIP() << skipped;
}

bool makeNextPid(pid_t pid) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // GTEST_SKIP contains a plain `return`, which a function returning bool cannot hold, so a
    // lambda takes it.
    [] {
      GTEST_SKIP() << "no /proc/sys/kernel/ns_last_pid (a kernel without checkpoint/restore)";
    }();
    return false;
  }
  if (fd < 0) {
    ADD_FAILURE() << "open ns_last_pid: " << std::strerror(errno);
    return false;
  }
  // The kernel continues from the last PID given: to get 100, write 99.
  const std::string last = std::to_string(pid - 1);
  const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  if (!written) ADD_FAILURE() << "write ns_last_pid: " << std::strerror(errno);
  ::close(fd);
  return written;
}

}  // namespace testsupport
