// The log controls a service uses to quiet or redirect log lines: the
// process's minimum priority, __android_log_is_loggable(), and a logger of
// its own. One program, built unchanged against Debian's liblog and the
// bundled layer, with the same expectations for both: the bundled layer
// promises Debian's behaviour here. It links no log capture (which would
// replace __android_log_print and so bypass the filter under test); the
// registry's own lines go through the real log library.
#include <CallbackManager.h>
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Received {
  int priority;
  std::string tag;
  std::string message;
};

std::mutex g_mutex;
std::vector<Received> g_received;

void collect(const __android_logger_data* data, const char* message) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_received.push_back({data->priority, data->tag != nullptr ? data->tag : "<null>",
                        message != nullptr ? message : "<null>"});
}

std::vector<Received> takeReceived() {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::vector<Received> out;
  out.swap(g_received);
  return out;
}

int vprint(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vprint(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}

// Every case starts and ends with the process's initial state: no minimum
// set, the default logger.
class LogControlTest : public ::testing::Test {
 protected:
  LogControlTest() {
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    __android_log_set_logger(__android_log_stderr_logger);
    takeReceived();
  }
  ~LogControlTest() override {
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    __android_log_set_logger(__android_log_stderr_logger);
  }
};

TEST_F(LogControlTest, MinimumIsStoredAsGivenAndSetReturnsThePrevious) {
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEFAULT);
  EXPECT_EQ(__android_log_set_minimum_priority(ANDROID_LOG_WARN), ANDROID_LOG_DEFAULT);
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_WARN);
  EXPECT_EQ(__android_log_set_minimum_priority(-3), ANDROID_LOG_WARN);
  EXPECT_EQ(__android_log_get_minimum_priority(), -3);
  EXPECT_EQ(__android_log_set_minimum_priority(42), -3);
  EXPECT_EQ(__android_log_set_minimum_priority(ANDROID_LOG_DEFAULT), 42);
  EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEFAULT);
}

// A minimum and the lowest priority it lets through: the table of the
// platform documentation.
struct ThresholdCase {
  const char* name;
  int minimum;
  int lowest;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
  *os << c.name;
}

class ThresholdTest : public LogControlTest, public ::testing::WithParamInterface<ThresholdCase> {
 protected:
  void SetUp() override {
    if (GetParam().minimum != ANDROID_LOG_DEFAULT) {
      __android_log_set_minimum_priority(GetParam().minimum);
    }
  }
};

// The priorities a caller may pass, and one beyond each end.
constexpr int kFirstPriority = ANDROID_LOG_UNKNOWN;
constexpr int kLastPriority = ANDROID_LOG_SILENT + 1;

// Neither the tag nor the caller's default priority changes the answer.
TEST_P(ThresholdTest, IsLoggableFollowsTheMinimumAlone) {
  const ThresholdCase& c = GetParam();
  const char* const tags[] = {"CallbackManager", "other", "", nullptr};
  const int defaults[] = {ANDROID_LOG_UNKNOWN, ANDROID_LOG_DEFAULT, ANDROID_LOG_VERBOSE,
                          ANDROID_LOG_INFO,    ANDROID_LOG_FATAL,   ANDROID_LOG_SILENT};
  for (int prio = kFirstPriority; prio <= kLastPriority; ++prio) {
    for (const char* tag : tags) {
      for (const int defaultPrio : defaults) {
        EXPECT_EQ(__android_log_is_loggable(prio, tag, defaultPrio), prio >= c.lowest ? 1 : 0)
            << "prio " << prio << ", tag " << (tag != nullptr ? tag : "null") << ", default_prio "
            << defaultPrio;
      }
    }
  }
}

// The write calls apply the same filter: a dropped message returns 0 and
// never reaches the logger.
TEST_P(ThresholdTest, WritePrintAndVprintDropWhatIsNotLoggable) {
  const ThresholdCase& c = GetParam();
  __android_log_set_logger(collect);
  for (int prio = kFirstPriority; prio <= kLastPriority; ++prio) {
    const bool kept = prio >= c.lowest;
    const int expected = kept ? 1 : 0;
    EXPECT_EQ(__android_log_write(prio, "T", "w"), expected) << "prio " << prio;
    EXPECT_EQ(__android_log_print(prio, "T", "%s", "p"), expected) << "prio " << prio;
    EXPECT_EQ(vprint(prio, "T", "%s", "v"), expected) << "prio " << prio;
    const std::vector<Received> received = takeReceived();
    if (kept) {
      ASSERT_EQ(received.size(), 3u) << "prio " << prio;
      for (const Received& r : received) EXPECT_EQ(r.priority, prio);
      EXPECT_EQ(received[0].message, "w");
      EXPECT_EQ(received[1].message, "p");
      EXPECT_EQ(received[2].message, "v");
    } else {
      EXPECT_TRUE(received.empty()) << "prio " << prio;
    }
  }
}

constexpr int kEverything = std::numeric_limits<int>::min();

INSTANTIATE_TEST_SUITE_P(
    Minimums, ThresholdTest,
    ::testing::Values(ThresholdCase{"NoneSetMeansInfo", ANDROID_LOG_DEFAULT, ANDROID_LOG_INFO},
                      ThresholdCase{"Unknown", ANDROID_LOG_UNKNOWN, kEverything},
                      ThresholdCase{"Negative", -1, kEverything},
                      ThresholdCase{"Verbose", ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE},
                      ThresholdCase{"Debug", ANDROID_LOG_DEBUG, ANDROID_LOG_DEBUG},
                      ThresholdCase{"Info", ANDROID_LOG_INFO, ANDROID_LOG_INFO},
                      ThresholdCase{"Warn", ANDROID_LOG_WARN, ANDROID_LOG_WARN},
                      ThresholdCase{"Error", ANDROID_LOG_ERROR, ANDROID_LOG_ERROR},
                      ThresholdCase{"Fatal", ANDROID_LOG_FATAL, ANDROID_LOG_FATAL},
                      ThresholdCase{"SilentStillLetsSilentThrough", ANDROID_LOG_SILENT,
                                    ANDROID_LOG_SILENT},
                      ThresholdCase{"AboveSilent", ANDROID_LOG_SILENT + 1, ANDROID_LOG_SILENT + 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogControlTest, SettingDefaultAgainRestoresInfo) {
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  ASSERT_EQ(__android_log_is_loggable(ANDROID_LOG_VERBOSE, "T", ANDROID_LOG_INFO), 1);
  __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
  EXPECT_EQ(__android_log_is_loggable(ANDROID_LOG_DEBUG, "T", ANDROID_LOG_VERBOSE), 0);
  EXPECT_EQ(__android_log_is_loggable(ANDROID_LOG_INFO, "T", ANDROID_LOG_VERBOSE), 1);
}

// The priority is checked before the arguments: a dropped call returns 0
// even with a null tag, text or format.
TEST_F(LogControlTest, ADroppedCallReturnsZeroWhateverItsArguments) {
  __android_log_set_logger(collect);
  EXPECT_EQ(__android_log_write(ANDROID_LOG_DEBUG, nullptr, "t"), 0);
  EXPECT_EQ(__android_log_write(ANDROID_LOG_DEBUG, "T", nullptr), 0);
  EXPECT_EQ(__android_log_print(ANDROID_LOG_DEBUG, "T", nullptr), 0);
  EXPECT_TRUE(takeReceived().empty());
}

// The default logger writes nothing for a dropped message; a logger called
// directly is not filtered (the check belongs to the write calls).
TEST_F(LogControlTest, TheDefaultLoggerSeesOnlyLoggableMessages) {
  __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
  ::testing::internal::CaptureStderr();
  __android_log_print(ANDROID_LOG_WARN, "CallbackManager", "dropped\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  __android_log_print(ANDROID_LOG_ERROR, "CallbackManager", "kept\n");
  const std::string kept = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(kept.find("kept"), std::string::npos) << kept;

  const __android_logger_data data{
      sizeof(__android_logger_data), -1, ANDROID_LOG_WARN, "T", nullptr, 0};
  ::testing::internal::CaptureStderr();
  __android_log_stderr_logger(&data, "direct");
  const std::string direct = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(direct.find("direct"), std::string::npos) << direct;
}

// What a service does with the registry's lines (errors and warnings under
// the tag "CallbackManager"): quiets them with a minimum above ERROR, keeps
// only the errors with ERROR, or takes them with a logger of its own.
TEST_F(LogControlTest, TheRegistrysLinesFollowTheControls) {
  CallbackManager registry(CALLBACK_MANAGE_TYPE_SERVICE);
  CallbackHandlerSet handlers;
  auto logBoth = [&] {
    EXPECT_EQ(registry.removeClient(1), -1);                      // an error line
    EXPECT_EQ(registry.findCallbackHandlers(0x10, handlers), 0);  // a warning line
  };

  __android_log_set_logger(collect);
  logBoth();
  std::vector<Received> received = takeReceived();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(received[0].tag, "CallbackManager");
  EXPECT_NE(received[0].message.find("[removeClient:"), std::string::npos);
  EXPECT_EQ(received[1].priority, ANDROID_LOG_WARN);

  __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
  logBoth();
  received = takeReceived();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].priority, ANDROID_LOG_ERROR);

  __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
  logBoth();
  EXPECT_TRUE(takeReceived().empty());

  // Quiet on stderr too, with the default logger.
  __android_log_set_logger(__android_log_stderr_logger);
  ::testing::internal::CaptureStderr();
  logBoth();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
