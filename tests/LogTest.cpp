// The log call as the registry uses it, through the platform's logger hook.
#include <android/log.h>
#include <gtest/gtest.h>

#include <mutex>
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
  g_received.push_back({data->priority, data->tag, message});
}

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    g_received.clear();
    __android_log_set_logger(collect);
  }
  ~LogTest() override { __android_log_set_logger(__android_log_stderr_logger); }
};

TEST_F(LogTest, LoggerReceivesPriorityTagAndFormattedText) {
  __android_log_print(ANDROID_LOG_ERROR, "CallbackManager", "[%s:%d] Client PID(%d) gone\n",
                      "removeClient", 42, -7);
  __android_log_print(ANDROID_LOG_WARN, "CallbackManager", "[%s:%d] type = 0x%x\n",
                      "findCallbackHandlers", 9, static_cast<unsigned>(-2));
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(g_received[0].tag, "CallbackManager");
  EXPECT_EQ(g_received[0].message, "[removeClient:42] Client PID(-7) gone\n");
  EXPECT_EQ(g_received[1].priority, ANDROID_LOG_WARN);
  EXPECT_EQ(g_received[1].message, "[findCallbackHandlers:9] type = 0xfffffffe\n");
}

#ifdef CALLBACKMANAGER_PLATFORM_BUNDLED

TEST_F(LogTest, WriteAndVprintReachTheLoggerAndRejectNulls) {
  EXPECT_EQ(__android_log_write(ANDROID_LOG_INFO, "T", "plain"), 1);
  EXPECT_EQ(__android_log_write(ANDROID_LOG_INFO, nullptr, "plain"), -1);
  EXPECT_EQ(__android_log_print(ANDROID_LOG_INFO, nullptr, "x"), -1);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].message, "plain");
}

TEST_F(LogTest, LongMessagesAreCut) {
  const std::string big(5000, 'x');
  __android_log_print(ANDROID_LOG_ERROR, "T", "%s", big.c_str());
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].message, std::string(1023, 'x'));
}

TEST(DefaultLoggerTest, WritesOneLinePerMessageToStderr) {
  __android_log_set_logger(nullptr);
  ::testing::internal::CaptureStderr();
  __android_log_print(ANDROID_LOG_ERROR, "CallbackManager", "[%s:%d] bad %d\n", "m", 3, 1);
  __android_log_print(ANDROID_LOG_WARN, "CallbackManager", "no newline");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "E/CallbackManager: [m:3] bad 1\nW/CallbackManager: no newline\n");
}

#endif

}  // namespace
