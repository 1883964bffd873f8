/*
 * Android-compatible log output.
 *
 * __android_log_print() and its relatives format one message and hand it,
 * with its priority and tag, to the current logger. The default logger
 * writes one line to stderr:
 *
 *     E/CallbackManager: [removeClient:<line>] Client PID(7) that is trying ...
 *
 * (priority letter V, D, I, W, E or F, then the tag, then the message with
 * at most one trailing newline). A message longer than 1023 bytes is cut.
 *
 * A service or a test that wants the lines itself installs its own logger
 * with __android_log_set_logger(). The logger is called once per message,
 * on the thread that logged, with the priority and tag in `logger_data` and
 * the formatted message (as written, trailing newline included). Calls may
 * come from several threads at once, so the logger must be thread-safe.
 * Installing a logger is itself thread-safe; a logger that has just been
 * replaced may still receive messages that were already under way.
 *
 * A message is written only when its priority is loggable (see
 * __android_log_is_loggable() below): by default INFO and above, so VERBOSE
 * and DEBUG messages are dropped. __android_log_set_minimum_priority()
 * changes the threshold for the whole process; a dropped message never
 * reaches the logger. Each call behaves as Debian's liblog does.
 */
#ifndef CALLBACKMANAGER_ANDROID_LOG_H
#define CALLBACKMANAGER_ANDROID_LOG_H

/* A C header: C headers and typedefs on purpose. */
/* NOLINTBEGIN(modernize-deprecated-headers, modernize-use-using) */
#include <stdarg.h>
#include <stddef.h>

#define CALLBACKMANAGER_LOG_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

/* Writes `text` as one message. Returns 1; 0 when `prio` is not loggable
 * (nothing is written, whatever tag and text are); otherwise -1 when tag or
 * text is null. */
CALLBACKMANAGER_LOG_EXPORT int __android_log_write(int prio, const char* tag, const char* text);

/* Formats as printf(3) and writes the result as one message. Returns as
 * __android_log_write() (-1 for a null format); a message that is not
 * loggable is not formatted. */
CALLBACKMANAGER_LOG_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((__format__(printf, 3, 4)));

/* __android_log_print() taking a va_list. */
CALLBACKMANAGER_LOG_EXPORT int __android_log_vprint(int prio, const char* tag, const char* fmt,
                                                    va_list ap)
    __attribute__((__format__(printf, 3, 0)));

/* What a logger is told about a message besides its text. */
struct __android_logger_data {
  size_t struct_size; /* sizeof(struct __android_logger_data) */
  int buffer_id;      /* always -1, the default buffer */
  int priority;       /* an android_LogPriority value */
  const char* tag;
  const char* file; /* always NULL */
  unsigned int line;
};

typedef void (*__android_logger_function)(const struct __android_logger_data* logger_data,
                                          const char* message);

/* Routes every following message to `logger`; NULL restores the default. */
CALLBACKMANAGER_LOG_EXPORT void __android_log_set_logger(__android_logger_function logger);

/* The default logger: one line on stderr. */
CALLBACKMANAGER_LOG_EXPORT void __android_log_stderr_logger(
    const struct __android_logger_data* logger_data, const char* message);

/* Whether a message of priority `prio` would be written now: 1 or 0. The
 * process's minimum priority decides alone; `tag` and `default_prio` are
 * accepted and ignored, as on Debian's liblog (which reads no per-tag
 * settings on a host). A minimum of ANDROID_LOG_DEFAULT, the initial one,
 * means INFO; any other value v lets through every prio >= v (so
 * ANDROID_LOG_SILENT still lets SILENT and above through, and UNKNOWN or a
 * negative value lets everything through). */
CALLBACKMANAGER_LOG_EXPORT int __android_log_is_loggable(int prio, const char* tag,
                                                         int default_prio);

/* Sets the process's minimum priority, any int, stored as given (see
 * __android_log_is_loggable()); ANDROID_LOG_DEFAULT restores the initial
 * threshold. Returns the previous minimum. Thread-safe; calls already past
 * their check are not held back. */
CALLBACKMANAGER_LOG_EXPORT int __android_log_set_minimum_priority(int priority);

/* The minimum priority last set, ANDROID_LOG_DEFAULT if none was. */
CALLBACKMANAGER_LOG_EXPORT int __android_log_get_minimum_priority(void);

#ifdef __cplusplus
}
#endif

/* NOLINTEND(modernize-deprecated-headers, modernize-use-using) */

#endif /* CALLBACKMANAGER_ANDROID_LOG_H */
