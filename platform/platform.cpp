// platform/platform.cpp: run directory, threads and priorities, console and
// system-error reporters.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

/* ------------------------------------------------------------------------ */
/* Run directory                                                             */
/* ------------------------------------------------------------------------ */

namespace {

std::mutex gHomeMutex;
std::string gHome;  // empty until first asked for or set

}  // namespace

const std::string& platformHome() {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  if (gHome.empty()) {
    const char* env = std::getenv("ZIVIDA_HOME");
    gHome = (env && *env) ? env : "/dev/shm/zivida";
  }
  return gHome;
}

void platformSetHome(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  gHome = dir;
}

std::string platformPath(const char* leaf) { return platformHome() + "/" + leaf; }

int platformEnsureHome() {
  std::string path = platformHome();
  // mkdir -p: create each missing component; only the last gets 0700 for
  // sure, parents that we create get 0700 as well.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

mode_t platformFileMode() {
  struct stat st;
  if (stat(platformHome().c_str(), &st) == 0 && (st.st_mode & S_ISGID)) return 0660;
  return 0600;
}

/* ------------------------------------------------------------------------ */
/* Threads and priorities                                                    */
/* ------------------------------------------------------------------------ */

namespace {

std::atomic<int> gBaseNice{0};

int niceFor(ThreadPriority level) {
  int base = gBaseNice.load(std::memory_order_relaxed);
  switch (level) {
    case ThreadPriority::HighestNormal: return base;
    case ThreadPriority::BelowNormalClass: return base + 4;
    case ThreadPriority::OneStepBelow: return base + 5;
  }
  return base;
}

int setNice(pid_t tid, ThreadPriority level) {
  int value = niceFor(level);
  if (value > 19) value = 19;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value) != 0) return -1;
  return 0;
}

}  // namespace

struct PlatformThread {
  pthread_t thread;
  PlatformThreadBody body;
  void* arg;
  std::atomic<pid_t> tid{0};  // published by the thread as it starts
};

void platformInitPriorities() {
  errno = 0;
  int value = getpriority(PRIO_PROCESS, 0);
  if (value == -1 && errno != 0) value = 0;
  gBaseNice.store(value, std::memory_order_relaxed);
}

pid_t platformThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

namespace {

void* threadTrampoline(void* raw) {
  PlatformThread* t = static_cast<PlatformThread*>(raw);
  t->tid.store(platformThreadId(), std::memory_order_release);
  t->body(t->arg);
  return nullptr;
}

}  // namespace

PlatformThread* platformThreadCreate(PlatformThreadBody body, void* arg) {
  PlatformThread* t = new PlatformThread;
  t->body = body;
  t->arg = arg;
  int rc = pthread_create(&t->thread, nullptr, threadTrampoline, t);
  if (rc != 0) {
    delete t;
    errno = rc;
    return nullptr;
  }
  return t;
}

int platformThreadSetPriority(PlatformThread* thread, ThreadPriority level) {
  if (thread == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The thread publishes its kernel id as its first act; wait for it.
  pid_t tid;
  while ((tid = thread->tid.load(std::memory_order_acquire)) == 0) sched_yield();
  return setNice(tid, level);
}

int platformSetCurrentThreadPriority(ThreadPriority level) {
  return setNice(platformThreadId(), level);
}

int platformThreadJoin(PlatformThread* thread) {
  if (thread == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int rc = pthread_join(thread->thread, nullptr);
  delete thread;
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

void platformYield() { sched_yield(); }

void platformBlockStopSignals(sigset_t* stopSignals) {
  sigemptyset(stopSignals);
  sigaddset(stopSignals, SIGTERM);
  sigaddset(stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, stopSignals, nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
}

void platformSleepMs(int64_t ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t platformNowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* ------------------------------------------------------------------------ */
/* Console                                                                   */
/* ------------------------------------------------------------------------ */

namespace {

size_t boundedFormatV(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return strnlen(buffer, size - 1);
}

}  // namespace

size_t boundedFormat(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = boundedFormatV(buffer, size, format, args);
  va_end(args);
  return n;
}

void consoleInit() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void consoleWrite(const char* text, size_t len) {
  fflush(stdout);
  while (len > 0) {
    ssize_t n = write(1, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do when the console is gone
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void consoleWriteBounded(size_t size, const char* format, ...) {
  char stackBuffer[512];
  char* buffer = stackBuffer;
  if (size > sizeof stackBuffer) buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return;
  va_list args;
  va_start(args, format);
  size_t n = boundedFormatV(buffer, size, format, args);
  va_end(args);
  consoleWrite(buffer, n);
  if (buffer != stackBuffer) std::free(buffer);
}

/* ------------------------------------------------------------------------ */
/* System errors                                                             */
/* ------------------------------------------------------------------------ */

namespace {

std::atomic<ErrorLogSink> gErrorLogSink{nullptr};

// The system's text for the error, into buf. strerror_r has two forms; the
// GNU one may return a static string instead of filling buf.
const char* errorTextInto(int error, char* buf, size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(error, buf, size);
  return (text && *text) ? text : "Unknown system error";
#else
  if (strerror_r(error, buf, size) != 0 || buf[0] == '\0') return "Unknown system error";
  return buf;
#endif
}

}  // namespace

std::string systemErrorText(int error) {
  char buf[256];
  return errorTextInto(error, buf, sizeof buf);
}

void platformSetErrorLogSink(ErrorLogSink sink) {
  gErrorLogSink.store(sink, std::memory_order_release);
}

namespace {

// Formats "<what> failed with error <n>: <text>\n" for the calling thread's
// errno into line (size characters, cut as bounded formatting cuts), writes
// it to the console and returns its length. errno is left as it was.
size_t reportLine(const char* what, char* line, size_t size) {
  int error = errno;
  char textBuf[256];
  const char* text = errorTextInto(error, textBuf, sizeof textBuf);
  size_t n = boundedFormat(line, size, "%s failed with error %d: %s\n", what, error, text);
  consoleWrite(line, n);
  errno = error;
  return n;
}

}  // namespace

void reportSystemError(const char* what) {
  char line[160];
  reportLine(what, line, sizeof line);
  ErrorLogSink sink = gErrorLogSink.load(std::memory_order_acquire);
  if (sink) sink(9, 5, line);
}

void reportSystemErrorToConsole(const char* what) {
  char line[255];
  reportLine(what, line, sizeof line);
}
