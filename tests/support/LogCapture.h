// Captures the registry's log lines in the test executable.
//
// The test binary defines __android_log_print itself; the dynamic linker
// binds the registry's calls to it in either platform mode. Each call is
// recorded (thread-safely) with its raw format, so tests can check both the
// text and the shape of the call.
#ifndef CALLBACKMANAGER_TESTS_LOGCAPTURE_H
#define CALLBACKMANAGER_TESTS_LOGCAPTURE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
  int priority = 0;
  std::string tag;
  std::string format;   // the raw format argument
  std::string method;   // first field of "[%s:%d] "
  int line = 0;         // second field
  std::string message;  // text after "[method:line] ", trailing newline removed
};

// What a test expects of a line; the source line number is left out.
struct Expected {
  int priority;
  std::string method;
  std::string message;
};

bool operator==(const LogLine& actual, const Expected& expected);
std::ostream& operator<<(std::ostream& os, const LogLine& line);
std::ostream& operator<<(std::ostream& os, const Expected& line);

// Lines logged under the tag "CallbackManager" since the last take().
std::vector<LogLine> takeLines();

// Clears the record.
void clearLines();

// When `discard` is true, lines are checked for form but not kept (for long
// runs from many threads).
void discardLines(bool discard);

// Runs `hook` at the start of every logging call, on the logging thread and
// outside the record's lock; an empty function removes it.
void setLogHook(std::function<void()> hook);

// Where a line's format or tag breaks the registry's log conventions, a
// description of the fault; empty when every line since the last reset was
// well formed.
std::string malformedLines();

// Empties the record (lines and malformed ones), keeps lines again and
// removes the hook. GoogleTest binaries that link LogCaptureReset.cpp do it
// at the start of every test.
void resetCapture();

}  // namespace testsupport

#endif  // CALLBACKMANAGER_TESTS_LOGCAPTURE_H
