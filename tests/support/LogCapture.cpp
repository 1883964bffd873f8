/*
 * Stands in for the log library's print function and keeps what is logged under one tag. Each call
 * first runs the hook, then record() formats the text, checks the call's shape and splits the
 * prefix into fields. Lines, faults, the discard flag and the hook are shared by all threads under
 * g_mutex, and tests read or reset them through the functions below.
 */
#include "LogCapture.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace testsupport {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;
std::string g_malformed;
bool g_discard = false;
std::function<void()> g_hook;

constexpr const char* kPrefix = "[%s:%d] ";

void record(int prio, const char* tag, const char* fmt, va_list ap) {
  LogLine line;
  line.priority = prio;
  line.tag = tag != nullptr ? tag : "";
  line.format = fmt != nullptr ? fmt : "";

  std::string problem;
  if (line.tag != "CallbackManager") {
    // Other code in the process (the platform library itself) may log too.
    return;
  }
  // rfind() from position 0 can only match at the start, so this tests for a leading prefix.
  const bool shaped =
      line.format.rfind(kPrefix, 0) == 0 && !line.format.empty() && line.format.back() == '\n';
  if (!shaped) problem = "format not \"[%s:%d] ...\\n\": " + line.format;
  if (prio != ANDROID_LOG_ERROR && prio != ANDROID_LOG_WARN) {
    problem += " priority " + std::to_string(prio);
  }

  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string s(text);
  if (shaped) {
    const size_t colon = s.find(':');
    const size_t close = s.find("] ");
    if (colon != std::string::npos && close != std::string::npos && colon < close) {
      line.method = s.substr(1, colon - 1);
      line.line = std::atoi(s.substr(colon + 1, close - colon - 1).c_str());
      line.message = s.substr(close + 2);
    }
  } else {
    line.message = s;
  }
  if (!line.message.empty() && line.message.back() == '\n') line.message.pop_back();

  std::lock_guard<std::mutex> hold(g_mutex);
  // Faults are kept even while lines are discarded.
  if (!problem.empty()) g_malformed += problem + "\n";
  if (!g_discard) g_lines.push_back(std::move(line));
}

void runHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    // Copied so that the hook runs without the lock: it may block, or call takeLines(), without a
    // deadlock or holding up other threads.
    hook = g_hook;
  }
  if (hook) hook();
}

}  // namespace

void resetCapture() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_lines.clear();
  g_malformed.clear();
  g_discard = false;
  g_hook = nullptr;
}

// Tag, raw format and source line number take no part.
bool operator==(const LogLine& actual, const Expected& expected) {
  return actual.priority == expected.priority && actual.method == expected.method &&
         actual.message == expected.message;
}

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << "{" << line.priority << ", [" << line.method << ":" << line.line << "] "
            << line.message << "}";
}

std::ostream& operator<<(std::ostream& os, const Expected& line) {
  return os << "{" << line.priority << ", [" << line.method << "] " << line.message << "}";
}

std::vector<LogLine> takeLines() {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::vector<LogLine> out;
  out.swap(g_lines);
  return out;
}

void clearLines() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_lines.clear();
}

void discardLines(bool discard) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_discard = discard;
}

void setLogHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_hook = std::move(hook);
}

std::string malformedLines() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_malformed;
}

}  // namespace testsupport

// Interposes the log library's entry point for the whole test binary.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  // Runs before the line is recorded, so while a hook blocks here its line is not in the record
  // yet.
  testsupport::runHook();
  va_list ap;
  va_start(ap, fmt);
  testsupport::record(prio, tag, fmt, ap);
  va_end(ap);
  return 1;
}
