// The log call as the registry and service code use it, through the
// platform's logger hook and its default stderr logger. Runs unchanged on
// Debian's liblog and the bundled layer; where they differ, the case runs on
// the bundled layer only and says what Debian's liblog does.
#include <android/log.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/PlatformMode.h"

namespace {

// Checks what the write and print calls return and hand to the installed logger, and what the
// default logger puts on stderr. The cases built on the LogTest fixture install collect(), which
// appends each call to g_received, and compare the records after logging; the others capture
// stderr. The logger belongs to the whole process, so whatever installs collect() has to put the
// stderr logger back, or later cases would capture an empty stderr.
struct Received {
  int priority;
  std::string tag;
  std::string message;
};

// Guards g_received inside collect(). The cases read the vector without it, since they log from
// the test's own thread and collect() has returned by then.
std::mutex g_mutex;
std::vector<Received> g_received;

// Building a std::string from a null pointer is undefined, so a null tag or message is stored as
// "<null>". Both texts are copied, so a record stays valid after the caller's buffers are gone.
void collect(const __android_logger_data* data, const char* message) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // The size tells a logger which layout of the struct it was given; it has to match the one this
  // test is compiled with.
  EXPECT_EQ(data->struct_size, sizeof(__android_logger_data));
  // A plain log call names no source position.
  EXPECT_EQ(data->file, nullptr);
  EXPECT_EQ(data->line, 0U);
  g_received.push_back({data->priority, data->tag != nullptr ? data->tag : "<null>",
                        message != nullptr ? message : "<null>"});
}

class LogTest : public ::testing::Test {
 protected:
  // The records are emptied before collect() goes in, so each case counts only its own calls.
  LogTest() {
    g_received.clear();
    __android_log_set_logger(collect);
  }
  ~LogTest() override { __android_log_set_logger(__android_log_stderr_logger); }
};

TEST_F(LogTest, LoggerReceivesPriorityTagAndFormattedText) {
  __android_log_print(ANDROID_LOG_ERROR, "CallbackManager", "[%s:%d] Client PID(%d) gone\n",
                      "removeClient", 42, -7);
  // %x takes an unsigned value, hence the cast: -2 becomes 0xfffffffe. The trailing newline of
  // both formats has to reach the logger, since dropping it is the stderr logger's job.
  __android_log_print(ANDROID_LOG_WARN, "CallbackManager", "[%s:%d] type = 0x%x\n",
                      "findCallbackHandlers", 9, static_cast<unsigned>(-2));
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(g_received[0].tag, "CallbackManager");
  EXPECT_EQ(g_received[0].message, "[removeClient:42] Client PID(-7) gone\n");
  EXPECT_EQ(g_received[1].priority, ANDROID_LOG_WARN);
  EXPECT_EQ(g_received[1].message, "[findCallbackHandlers:9] type = 0xfffffffe\n");
}

// One call of __android_log_write or __android_log_print, and what it returns
// and hands to the logger.
struct CallCase {
  const char* name;
  bool print;  // __android_log_print(prio, tag, "%s", text) instead of _write
  int priority;
  const char* tag;
  const char* text;
  // 1 for a delivered message, 0 for one below the minimum priority, -1 for a refused null
  // argument.
  int result;
  const char* delivered;  // the logger's message; null: the logger is not called
  // Set where Debian's liblog behaves otherwise, as the reason for skipping the row there; null
  // for rows that hold on both.
  const char* systemDiffers = nullptr;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case would show the struct's raw bytes.
void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.name;
}

// WithParamInterface adds GetParam() alone. TestWithParam would bring in a second ::testing::Test
// base beside the one from LogTest.
class LogCallTest : public LogTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(LogCallTest, ReturnsAndDelivers) {
  const CallCase& c = GetParam();
  SKIP_ON_SYSTEM_PLATFORM(c.systemDiffers);
  // A null text is tried through write only: passing a null pointer for %s is undefined, so a
  // print row needs a real text.
  const int result = c.print ? __android_log_print(c.priority, c.tag, "%s", c.text)
                             : __android_log_write(c.priority, c.tag, c.text);
  EXPECT_EQ(result, c.result);
  if (c.delivered == nullptr) {
    EXPECT_TRUE(g_received.empty());
  } else {
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].priority, c.priority);
    // Comparing a std::string with a null pointer is undefined. The rows with a null tag expect no
    // delivery and so never get here; a new row with both a null tag and a delivered text would.
    EXPECT_EQ(g_received[0].tag, c.tag);
    EXPECT_EQ(g_received[0].message, c.delivered);
  }
}

// Verbose and Debug lie below INFO, the initial minimum priority, and are
// dropped (LogControlTest has the rest of the filter).
INSTANTIATE_TEST_SUITE_P(
    Calls, LogCallTest,
    ::testing::Values(CallCase{"Write", false, ANDROID_LOG_ERROR, "T", "plain", 1, "plain"},
                      CallCase{"WriteKeepsTheNewline", false, ANDROID_LOG_WARN, "T", "line\n", 1,
                               "line\n"},
                      CallCase{"Print", true, ANDROID_LOG_ERROR, "T", "plain", 1, "plain"},
                      CallCase{"Info", true, ANDROID_LOG_INFO, "T", "i", 1, "i"},
                      CallCase{"Fatal", true, ANDROID_LOG_FATAL, "T", "f", 1, "f"},
                      CallCase{"Verbose", true, ANDROID_LOG_VERBOSE, "T", "v", 0, nullptr},
                      CallCase{"Debug", false, ANDROID_LOG_DEBUG, "T", "d", 0, nullptr},
                      CallCase{"WriteNullText", false, ANDROID_LOG_ERROR, "T", nullptr, -1, nullptr,
                               "Debian's liblog returns 1 and hands the logger a null text"},
                      CallCase{"WriteNullTag", false, ANDROID_LOG_ERROR, nullptr, "t", -1, nullptr,
                               "Debian's liblog logs it under the program's name and returns 1"},
                      CallCase{"PrintNullTag", true, ANDROID_LOG_ERROR, nullptr, "t", -1, nullptr,
                               "Debian's liblog logs it under the program's name and returns 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Print formats into a buffer of limited size: of the 5000 characters 1023 arrive, which with the
// terminating null makes 1024 bytes. The cut is not reported, as the result is still 1. Write has
// nothing to format and passes the text on whole.
TEST_F(LogTest, PrintCutsLongMessagesWriteDoesNot) {
  const std::string big(5000, 'x');
  EXPECT_EQ(__android_log_print(ANDROID_LOG_ERROR, "T", "%s", big.c_str()), 1);
  EXPECT_EQ(__android_log_write(ANDROID_LOG_ERROR, "T", big.c_str()), 1);
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].message, std::string(1023, 'x'));
  EXPECT_EQ(g_received[1].message, big);
}

#ifdef CALLBACKMANAGER_PLATFORM_BUNDLED
// "E/Tag: text"
const std::regex kStderrLine("^(.)/Tag: text\n$");
#else
// Debian's liblog: "Tag E 12-23 04:50:58  1234  1234 text"
const std::regex kStderrLine("^Tag (.) \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +\\d+ +\\d+ text\n$");
#endif

struct LetterCase {
  const char* name;
  int priority;
  char letter;
  const char* systemDiffers = nullptr;
};

void PrintTo(const LetterCase& c, std::ostream* os) {
  *os << c.name;
}

// Needs no LogTest base: its case calls the stderr logger directly, so the installed logger plays
// no part.
class StderrLoggerTest : public ::testing::TestWithParam<LetterCase> {};

TEST_P(StderrLoggerTest, WritesOneLineWithThePriorityLetter) {
  const LetterCase& c = GetParam();
  SKIP_ON_SYSTEM_PLATFORM(c.systemDiffers);
  const __android_logger_data data{
      sizeof(__android_logger_data), -1, c.priority, "Tag", nullptr, 0};
  ::testing::internal::CaptureStderr();
  __android_log_stderr_logger(&data, "text");
  const std::string line = ::testing::internal::GetCapturedStderr();
  std::smatch match;
  // regex_match has to cover the whole capture, so a second line or a missing newline fails. The
  // match points into `line`, which therefore has to be a named string that outlives it.
  ASSERT_TRUE(std::regex_match(line, match, kStderrLine)) << line;
  EXPECT_EQ(match[1].str(), std::string(1, c.letter));
}

// Shared by the two rows outside the range: UNKNOWN lies below VERBOSE and 42 above FATAL.
constexpr const char* kOtherUnknownLetters =
    "Debian's liblog prints X, a blank or F for values outside VERBOSE..FATAL";

INSTANTIATE_TEST_SUITE_P(Priorities, StderrLoggerTest,
                         ::testing::Values(LetterCase{"Verbose", ANDROID_LOG_VERBOSE, 'V'},
                                           LetterCase{"Debug", ANDROID_LOG_DEBUG, 'D'},
                                           LetterCase{"Info", ANDROID_LOG_INFO, 'I'},
                                           LetterCase{"Warn", ANDROID_LOG_WARN, 'W'},
                                           LetterCase{"Error", ANDROID_LOG_ERROR, 'E'},
                                           LetterCase{"Fatal", ANDROID_LOG_FATAL, 'F'},
                                           LetterCase{"Unknown", ANDROID_LOG_UNKNOWN, '?',
                                                      kOtherUnknownLetters},
                                           LetterCase{"OutOfRange", 42, '?', kOtherUnknownLetters}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultLoggerTest, WritesOneLinePerMessageToStderr) {
  SKIP_ON_SYSTEM_PLATFORM(
      "Debian's liblog adds a time stamp, the PID and TID, and keeps the text's own newline");
  // Set here because this case has no fixture to do it, and the result should not depend on what
  // ran before.
  __android_log_set_logger(__android_log_stderr_logger);
  ::testing::internal::CaptureStderr();
  // One text ends in a newline and the next does not, yet each has to fill exactly one line.
  __android_log_print(ANDROID_LOG_ERROR, "CallbackManager", "[%s:%d] bad %d\n", "m", 3, 1);
  __android_log_print(ANDROID_LOG_WARN, "CallbackManager", "no newline");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "E/CallbackManager: [m:3] bad 1\nW/CallbackManager: no newline\n");
}

// One line per message, its own trailing newline dropped, an empty message
// and a lone newline alike; the empty text is a heap copy of its own so that
// AddressSanitizer sees any read before it.
TEST(DefaultLoggerTest, ALineEndsInExactlyOneNewline) {
  SKIP_ON_SYSTEM_PLATFORM("Debian's liblog adds a time stamp, the PID and TID to each line");
  const __android_logger_data data{
      sizeof(__android_logger_data), -1, ANDROID_LOG_WARN, "T", nullptr, 0};
  const std::unique_ptr<char[]> empty(new char[1]{'\0'});
  ::testing::internal::CaptureStderr();
  __android_log_stderr_logger(&data, "a\n");
  __android_log_stderr_logger(&data, "\n");
  __android_log_stderr_logger(&data, empty.get());
  // Only one trailing newline is dropped before the logger adds its own, so "b\n\n" comes out
  // unchanged and keeps its blank line.
  __android_log_stderr_logger(&data, "b\n\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "W/T: a\nW/T: \nW/T: \nW/T: b\n\n");
}

TEST_F(LogTest, PrintRefusesANullFormat) {
  SKIP_ON_SYSTEM_PLATFORM("only the bundled layer promises -1 for a null format");
  // ERROR passes the filter, so the -1 comes from the null format. At DEBUG the call would be
  // dropped first and return 0.
  EXPECT_EQ(__android_log_print(ANDROID_LOG_ERROR, "T", nullptr), -1);
  EXPECT_TRUE(g_received.empty());
}

TEST(DefaultLoggerTest, ANullLoggerRestoresTheDefault) {
  SKIP_ON_SYSTEM_PLATFORM("Debian's liblog crashes on the next message after a null logger");
  // With collect() installed first, a null that was merely ignored would show: the message would
  // land in g_received and the captured stderr would be empty.
  __android_log_set_logger(collect);
  __android_log_set_logger(nullptr);
  ::testing::internal::CaptureStderr();
  __android_log_write(ANDROID_LOG_ERROR, "CallbackManager", "back");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "E/CallbackManager: back\n");
  __android_log_set_logger(__android_log_stderr_logger);
}

}  // namespace
