// The registry's one way to write a log line.
#ifndef CALLBACKMANAGER_SRC_LOG_H
#define CALLBACKMANAGER_SRC_LOG_H

#include <android/log.h>

namespace callbackmanager {

constexpr const char* kLogTag = "CallbackManager";

// One __android_log_print() call: `format` begins "[%s:%d] " and ends in
// "\n"; the method name and line fill those two fields, `args` the rest.
template <typename... Args>
inline void logLine(int priority, const char* method, int line, const char* format, Args... args) {
  __android_log_print(priority, kLogTag, format, method, line, args...);
}

}  // namespace callbackmanager

// Writes one line from the enclosing method, e.g.
//   CBM_LOG(ANDROID_LOG_ERROR, "[%s:%d] Object ID(%d) was not found!\n", id);
#define CBM_LOG(priority, ...) \
  ::callbackmanager::logLine((priority), __func__, __LINE__, __VA_ARGS__)

#endif  // CALLBACKMANAGER_SRC_LOG_H
