/*
 * Filters each message by priority and hands it to the installed logger, or to the stderr logger
 * when none is set. The print call forwards to the vprint call, which formats into a stack buffer;
 * that call and the write call both test loggable() before dispatch(). The threshold and the
 * logger pointer are separate atomics, so either may change while other threads log.
 */
#include <android/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxMessage = 1024;  // including the terminating NUL

std::atomic<__android_logger_function> g_logger{nullptr};
// Stored as given; ANDROID_LOG_DEFAULT stands for INFO when it is read.
std::atomic<int> g_minimum{ANDROID_LOG_DEFAULT};

bool loggable(int prio) {
  const int minimum = g_minimum.load(std::memory_order_relaxed);
  // At the initial minimum, DEFAULT (1), the bound becomes INFO (4) and DEBUG (3) is dropped; a
  // minimum of UNKNOWN (0) is compared as it stands and lets DEBUG through.
  return prio >= (minimum == ANDROID_LOG_DEFAULT ? ANDROID_LOG_INFO : minimum);
}

char priorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    case ANDROID_LOG_FATAL: return 'F';
    default: return '?';
  }
}

void dispatch(int prio, const char* tag, const char* message) {
  const __android_logger_data data{sizeof(__android_logger_data), -1, prio, tag, nullptr, 0};
  // One load into a local keeps the null test and the call on the same pointer if another thread
  // swaps the logger.
  __android_logger_function logger = g_logger.load(std::memory_order_acquire);
  (logger != nullptr ? logger : __android_log_stderr_logger)(&data, message);
}

}  // namespace

extern "C" {

void __android_log_stderr_logger(const __android_logger_data* logger_data, const char* message) {
  size_t len = std::strlen(message);
  // The length test keeps an empty message from indexing before its start.
  if (len > 0 && message[len - 1] == '\n') --len;
  // One fprintf per line, so that lines from several threads do not mix.
  std::fprintf(stderr, "%c/%s: %.*s\n", priorityLetter(logger_data->priority),
               logger_data->tag != nullptr ? logger_data->tag : "", static_cast<int>(len), message);
}

void __android_log_set_logger(__android_logger_function logger) {
  g_logger.store(logger, std::memory_order_release);
}

int __android_log_is_loggable(int prio, const char* /*tag*/, int /*default_prio*/) {
  return loggable(prio) ? 1 : 0;
}

int __android_log_set_minimum_priority(int priority) {
  return g_minimum.exchange(priority, std::memory_order_relaxed);
}

int __android_log_get_minimum_priority() {
  return g_minimum.load(std::memory_order_relaxed);
}

// The priority is checked first: a dropped message is dropped whatever its
// arguments, as on Debian's liblog.
int __android_log_write(int prio, const char* tag, const char* text) {
  if (!loggable(prio)) return 0;
  if (tag == nullptr || text == nullptr) return -1;
  dispatch(prio, tag, text);
  return 1;
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  if (!loggable(prio)) return 0;
  if (tag == nullptr || fmt == nullptr) return -1;
  char buf[kMaxMessage];
  // Output stops at 1023 bytes plus the NUL, so a 1500-byte message loses its last 477 bytes.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  dispatch(prio, tag, buf);
  return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}

}  // extern "C"
