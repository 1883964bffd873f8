// The registry's one way to write a log line.
#ifndef CALLBACKMANAGER_SRC_LOG_H
#define CALLBACKMANAGER_SRC_LOG_H

#include <android/log.h>

#include "SemaphoreLock.h"  // NoCancel

namespace callbackmanager {

constexpr const char* kLogTag = "CallbackManager";

}  // namespace callbackmanager

// Writes one line from the enclosing method, e.g.
//   CBM_LOG(ANDROID_LOG_ERROR, "Object ID(%d) was not found!", id);
// as one __android_log_print() call, with cancellation held off around it,
// whose format is "[%s:%d] " + the message's format + "\n", the first two
// fields filled with the method's name and the statement's source line. The message's format must
// be a string literal; the call is made directly, so the compiler checks the arguments against it
// (__android_log_print is declared printf-like).
//
// Up to seven arguments after the format. The helpers split the format from
// the arguments without a variadic parameter that may be left empty, which
// C++17 does not allow.
#define CBM_LOG(priority, ...)                                                                    \
  do {                                                                                            \
    const ::callbackmanager::NoCancel cbmNoCancel; /* a log write is a cancellation point */      \
    __android_log_print(                                                                          \
        (priority), ::callbackmanager::kLogTag, "[%s:%d] " CBM_LOG_FORMAT_(__VA_ARGS__) "\n",     \
        __func__, __LINE__ CBM_LOG_CAT_(CBM_LOG_ARGS_, CBM_LOG_KIND_(__VA_ARGS__))(__VA_ARGS__)); \
  } while (0)

#define CBM_LOG_FORMAT_(...) CBM_LOG_FIRST_(__VA_ARGS__, unused)
#define CBM_LOG_FIRST_(first, ...) first
// ONE when the format comes alone, MANY when arguments follow it.
#define CBM_LOG_KIND_(...) \
  CBM_LOG_NINTH_(__VA_ARGS__, MANY, MANY, MANY, MANY, MANY, MANY, MANY, ONE, unused)
#define CBM_LOG_NINTH_(a1, a2, a3, a4, a5, a6, a7, a8, kind, ...) kind
#define CBM_LOG_CAT_(a, b) CBM_LOG_CAT2_(a, b)
#define CBM_LOG_CAT2_(a, b) a##b
#define CBM_LOG_ARGS_ONE(format)
#define CBM_LOG_ARGS_MANY(format, ...) , __VA_ARGS__

#endif  // CALLBACKMANAGER_SRC_LOG_H
