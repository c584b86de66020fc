// platform/platform.cpp: run directory, threads and priorities, console and
// system-error reporters.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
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
std::string gHome;          // empty until first asked for or set
int gHomeFd = -1;           // checked descriptor of gHome, kept once opened
bool gHomeGroup = false;    // gHome is shared by a lab group
gid_t gHomeGid = 0;         // its group

thread_local std::string tProblem;
thread_local HomeProblem tHomeProblem = HomeProblem::None;

std::string defaultHome() {
  const char* env = std::getenv("ZIVIDA_HOME");
  if (env && *env) return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/zivida";
  return "/dev/shm/zivida-" + std::to_string(static_cast<unsigned>(geteuid()));
}

// "uid 1000 (ann)", or "uid 1000" when the user has no name.
std::string ownerText(uid_t uid) {
  std::string out = "uid " + std::to_string(static_cast<unsigned>(uid));
  char buf[1024];
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    out += std::string(" (") + found->pw_name + ")";
  return out;
}

const char* typeText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a regular file";
}

bool inGroup(gid_t gid) {
  if (getegid() == gid) return true;
  gid_t groups[256];
  int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

bool fail(HomeProblem kind, std::string text) {
  tHomeProblem = kind;
  tProblem = std::move(text);
  return false;
}

// "<what> is refused: <why> (owner uid N (name), mode 0NNN)".
bool refuse(const std::string& what, const char* why, const struct stat& st) {
  char tail[64];
  snprintf(tail, sizeof tail, ", mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
  return fail(HomeProblem::Refused,
              what + " is refused: " + why + " (owner " + ownerText(st.st_uid) + tail);
}

// The rules for the run directory and its subdirectories; *group tells
// whether it is a directory shared by a lab group.
bool checkDirectory(const std::string& what, const struct stat& st, bool* group) {
  if (S_ISLNK(st.st_mode)) return refuse(what, "it is a symbolic link", st);
  if (!S_ISDIR(st.st_mode))
    return refuse(what, (std::string("it is ") + typeText(st.st_mode) + ", not a directory").c_str(),
                  st);
  if (st.st_mode & S_IWOTH) return refuse(what, "it is writable by others", st);
  // Shared by a group: set-group-id and group-writable, and the caller
  // either its owner (who chose to share it) or one of that group.
  *group = (st.st_mode & S_ISGID) && (st.st_mode & S_IWGRP) &&
           (st.st_uid == geteuid() || inGroup(st.st_gid));
  if (st.st_uid != geteuid() && !*group)
    return refuse(what, "it is owned by someone else, not by you", st);
  if ((st.st_mode & S_IWGRP) && !*group)
    return refuse(what,
                  "it is writable by its group but not shared by it (set-group-id, your group)",
                  st);
  return true;
}

// The rules for a file of the run directory.
bool checkFile(const std::string& what, const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return refuse(what, (std::string("it is ") + typeText(st.st_mode) + ", not a regular file").c_str(),
                  st);
  if (st.st_nlink > 1) return refuse(what, "it has other hard links", st);
  if (st.st_mode & S_IWOTH) return refuse(what, "it is writable by others", st);
  bool mine = st.st_uid == geteuid() || (gHomeGroup && st.st_gid == gHomeGid);
  if (!mine) return refuse(what, "it is owned by someone else, not by you", st);
  return true;
}

bool openProblem(const std::string& what, int error) {
  if (error == ENOENT) return fail(HomeProblem::Missing, what + " does not exist");
  if (error == EACCES || error == EPERM)
    return fail(HomeProblem::NotAccessible, what + " is not accessible: " + strerror(error));
  return fail(HomeProblem::NotAccessible, what + " cannot be opened: " + strerror(error));
}

// mkdir -p of the parents of path, each new one 0700. A parent that
// exists fails with EEXIST, one that cannot be made fails the directory's
// own mkdirat right after, which reports it: the results here say nothing
// more.
void makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') (void)mkdir(path.substr(0, i).c_str(), 0700);
  }
}

// Opens the directory name under dirFd (AT_FDCWD: a path) with the checks.
int openCheckedDir(int dirFd, const char* name, const std::string& what, bool create,
                   bool* group) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e != ENOENT || !create) {
      openProblem(what, e);
      errno = e;
      return -1;
    }
    if (dirFd == AT_FDCWD) makeParents(name);
    mode_t mode = (dirFd != AT_FDCWD && gHomeGroup) ? 02770 : 0700;
    if (mkdirat(dirFd, name, mode) != 0 && errno != EEXIST) {
      e = errno;
      openProblem(what, e);
      errno = e;
      return -1;
    }
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e = errno;
      openProblem(what, e);
      errno = e;
      return -1;
    }
  }
  if (!checkDirectory(what, st, group)) {
    errno = EPERM;
    return -1;
  }
  int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      refuse(what, "it was replaced while being checked", st);
      e = EPERM;
    } else {
      openProblem(what, e);
    }
    errno = e;
    return -1;
  }
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      !checkDirectory(what, now, group)) {
    if (now.st_ino != st.st_ino) refuse(what, "it was replaced while being checked", now);
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

const std::string& platformHome() {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  if (gHome.empty()) gHome = defaultHome();
  return gHome;
}

void platformSetHome(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  if (gHomeFd >= 0) close(gHomeFd);
  gHomeFd = -1;
  gHomeGroup = false;
  gHome = dir;
}

std::string platformPath(const char* leaf) { return platformHome() + "/" + leaf; }

int platformHomeFd(bool create) {
  std::string path = platformHome();
  std::lock_guard<std::mutex> lock(gHomeMutex);
  if (gHomeFd >= 0) return gHomeFd;
  bool group = false;
  int fd = openCheckedDir(AT_FDCWD, path.c_str(), "run directory " + path, create, &group);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    openProblem("run directory " + path, e);
    close(fd);
    errno = e;
    return -1;
  }
  gHomeFd = fd;
  gHomeGroup = group;
  gHomeGid = st.st_gid;
  tHomeProblem = HomeProblem::None;
  return gHomeFd;
}

int platformEnsureHome() { return platformHomeFd(true) >= 0 ? 0 : -1; }

HomeProblem platformHomeProblem() { return tHomeProblem; }

const char* platformProblemText() { return tProblem.c_str(); }

mode_t platformFileMode() {
  std::lock_guard<std::mutex> lock(gHomeMutex);
  return gHomeGroup ? 0660 : 0600;
}

int platformOpenFile(const char* leaf, int flags, int dirFd) {
  std::string what = platformPath(leaf);
  if (dirFd < 0) {
    dirFd = platformHomeFd((flags & O_CREAT) != 0);
    if (dirFd < 0) return -1;
  } else {
    // A subdirectory descriptor: name the file by its full path.
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) what = std::string(target, static_cast<size_t>(n)) + "/" + leaf;
  }
  mode_t mode = platformFileMode();
  int fd = openat(dirFd, leaf, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  mode);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    // A link (ELOOP), a FIFO nobody reads (ENXIO), a directory (EISDIR):
    // refused for what they are.
    if ((e == ELOOP || e == ENXIO || e == EISDIR) &&
        fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        refuse(what, "it is a symbolic link", st);
      else
        checkFile(what, st);
      e = EPERM;
    } else {
      openProblem(what, e);
    }
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !checkFile(what, st)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  // Opened without blocking so that a FIFO cannot hold the open; the
  // caller gets the blocking it asked for.
  if (!(flags & O_NONBLOCK)) {
    int now = fcntl(fd, F_GETFL);
    if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
      int e = errno;
      openProblem(what, e);
      close(fd);
      errno = e;
      return -1;
    }
  }
  // Best effort: a file that keeps 0600 stays usable by its owner, and a
  // member of the group it does not admit is refused with its mode named.
  if (gHomeGroup && st.st_uid == geteuid() && (st.st_mode & 0660) != 0660) (void)fchmod(fd, 0660);
  return fd;
}

int platformOpenSubdir(const char* leaf, bool create) {
  int home = platformHomeFd(create);
  if (home < 0) return -1;
  bool group = false;
  return openCheckedDir(home, leaf, platformPath(leaf), create, &group);
}

bool platformCheckRegularFile(int fd, const char* what, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return fail(HomeProblem::NotAccessible, std::string(what) + " " + path + ": " + strerror(errno));
  if (!S_ISREG(st.st_mode))
    return fail(HomeProblem::Refused, std::string(what) + " " + path + " is " + typeText(st.st_mode) +
                                          ", not a regular file; refused");
  return true;
}

bool platformFileUnlinked(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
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

int platformFlock(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return negErrno();
  }
  return 0;
}

int platformFlockOrSay(int fd, int operation, const char* subject) {
  int rc = platformFlock(fd, operation);
  if (rc != 0)
    reportProblem("Cannot %s %s: %s", operation == LOCK_UN ? "unlock" : "lock", subject,
                  systemErrorText(-rc).c_str());
  return rc;
}

int platformUnlockMapped(int* fd, const char* leaf, const char* subject) {
  int rc = platformFlockOrSay(*fd, LOCK_UN, subject);
  if (rc != 0) return rc;
  rc = platformReopen(*fd, leaf);
  if (rc != 0) {
    *fd = -1;
    reportProblem("Cannot open %s again for its lock: %s", subject, systemErrorText(-rc).c_str());
  }
  return rc;
}

int platformReopen(int fd, const char* leaf) {
  struct stat was, now;
  int rc = fstat(fd, &was) == 0 ? 0 : negErrno();
  int fresh = rc == 0 ? platformOpenFile(leaf, O_RDWR) : -1;
  if (rc == 0 && fresh < 0) rc = negErrno();
  if (rc == 0 && fstat(fresh, &now) != 0) rc = negErrno();
  if (rc == 0 && (now.st_dev != was.st_dev || now.st_ino != was.st_ino)) rc = -ESTALE;
  // dup2 lets go of fd's open file as it puts the fresh one in its place.
  if (rc == 0 && dup2(fresh, fd) < 0) rc = negErrno();
  if (fresh >= 0) close(fresh);
  if (rc != 0) close(fd);
  return rc;
}

void platformBlockStopSignals(sigset_t* stopSignals) {
  sigemptyset(stopSignals);
  sigaddset(stopSignals, SIGTERM);
  sigaddset(stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, stopSignals, nullptr);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
}

void platformSleepUs(int64_t us) {
  if (us <= 0) {
    sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void platformSleepMs(int64_t ms) { platformSleepUs(ms <= 0 ? 0 : ms * 1000); }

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

namespace {

std::string stringFormatV(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace

std::string stringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = stringFormatV(format, args);
  va_end(args);
  return text;
}

void reportProblem(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = stringFormatV(format, args);
  va_end(args);
  line += '\n';
  fputs(line.c_str(), stderr);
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
// errno into line (size characters, cut as bounded formatting cuts) and
// writes it to the console unless it is folded (a report repeated fast, see
// foldAdmit). Returns true when it was written. errno is left as it was.
bool reportLine(const char* what, char* line, size_t size, const FoldPlace& place) {
  int error = errno;
  char textBuf[256];
  const char* text = errorTextInto(error, textBuf, sizeof textBuf);
  size_t n = boundedFormat(line, size, "%s failed with error %d: %s\n", what, error, text);
  bool shown = foldAdmit(place, line);
  if (shown) consoleWrite(line, n);
  errno = error;
  return shown;
}

}  // namespace

void reportSystemError(const char* what) {
  char line[160];
  ErrorLogSink sink = gErrorLogSink.load(std::memory_order_acquire);
  const FoldPlace place{1, -1, 0, 9, 5, sink};
  if (reportLine(what, line, sizeof line, place) && sink) sink(9, 5, line);
}

void reportSystemErrorToConsole(const char* what) {
  char line[255];
  const FoldPlace place{1, -1, 0, 0, 0, nullptr};
  reportLine(what, line, sizeof line, place);
}
