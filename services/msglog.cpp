// services/msglog.cpp: the message logger, <home>/messages.log.
//
// A line: "2026-12-18T09:40:00.123Z source=program class=info <text>\n",
// the source and class by name (a number the logger does not know as it
// is). The text is escaped so that one message is always one line: the
// newlines that end it are left out, one inside it becomes " | ", and
// backslash, CR and tab read \\ \r \t, other control bytes \xHH. The line is built
// whole and written with one write(2) on an O_APPEND descriptor, which the
// kernel appends atomically, so lines of threads and processes never mix.
//
// The log is bounded: once it holds kLogRotateBytes it is renamed to
// messages.log.1 (replacing the one before) and a new messages.log is
// started, so a run directory in RAM holds at most about twice that.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "services/services.h"

namespace {

constexpr off_t kLogRotateBytes = off_t{8} << 20;  // 8 MiB

std::mutex gLogMutex;  // guards gLogFd (the writes themselves need no lock)
int gLogFd = -1;
std::atomic<off_t> gLogBytes{0};                  // size of the open log as written
std::atomic<off_t> gRotateBytes{kLogRotateBytes};

int logFd() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gLogFd >= 0) return gLogFd;
  // Checked like every file of the run directory: never through a link,
  // only a regular file of ours.
  gLogFd = platformOpenFile("messages.log", O_WRONLY | O_APPEND | O_CREAT);
  struct stat st;
  gLogBytes.store(gLogFd >= 0 && fstat(gLogFd, &st) == 0 ? st.st_size : 0);
  return gLogFd;
}

/* Rotation ---------------------------------------------------------------- */

// Renames a full log to messages.log.1 and starts a new one. The new file
// takes over the old descriptor's number (dup2), so a writer that holds
// the number writes into one of the two files, never into a descriptor
// that meanwhile names something else.
//
// A rotation that fails (a messages.log.1 that is a directory, a run
// directory gone or refused) is said once on stderr, and the log goes on
// growing in the file it writes: no message is dropped. It is tried again
// after another full log's worth of lines, not at every line.
bool gRotationFailing = false;  // guarded by gLogMutex

void rotateLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  struct stat st;
  // Another thread may have rotated already.
  if (gLogFd < 0 || fstat(gLogFd, &st) != 0 || st.st_size < gRotateBytes.load()) return;
  // Both names relative to the run directory's own descriptor, and the new
  // file opened with the same checks as the first.
  const char* failed = nullptr;
  std::string why;
  int fresh = -1;
  int dir = platformHomeFd(false);
  if (dir < 0) {
    failed = "the run directory";
    why = platformProblemText();
  } else if (renameat(dir, "messages.log", dir, "messages.log.1") != 0) {
    failed = "renaming it to messages.log.1";
    why = strerror(errno);
  } else if ((fresh = platformOpenFile("messages.log", O_WRONLY | O_APPEND | O_CREAT, dir)) < 0) {
    failed = "a new messages.log";
    why = platformProblemText();
  } else if (dup2(fresh, gLogFd) < 0) {
    failed = "a new messages.log";
    why = strerror(errno);
  }
  if (fresh >= 0) close(fresh);
  gLogBytes.store(0);
  if (failed == nullptr) {
    gRotationFailing = false;
    return;
  }
  if (!gRotationFailing)
    reportProblem("messages.log cannot be rotated (%s: %s); it goes on growing", failed,
                  why.c_str());
  gRotationFailing = true;
}

// The names of the sources and classes the program logs with.
std::string sourceName(int source) {
  switch (source) {
    case kMsgSourceProgram: return "program";
    case kMsgSourceTransfer: return "transfer";
  }
  return std::to_string(source);
}
std::string className(int messageClass) {
  switch (messageClass) {
    case kMsgClassInfo: return "info";
    case kMsgClassError: return "error";
  }
  return std::to_string(messageClass);
}

void appendEscaped(std::string& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(text);
  for (const unsigned char* p = begin; p < begin + length; ++p) {
    unsigned char c = *p;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += " | "; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

int msgDefineMessage(int, int source, int messageClass, int, const char* text) {
  int fd = logFd();
  if (fd < 0) return -1;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
  std::string line(stamp);
  line += "source=" + sourceName(source) + " class=" + className(messageClass) + " ";
  appendEscaped(line, text ? text : "");
  line += '\n';
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0 && gLogBytes.fetch_add(n) + n >= gRotateBytes.load()) rotateLog();
  return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

void msgReset() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gLogFd >= 0) close(gLogFd);
  gLogFd = -1;
  gRotateBytes.store(kLogRotateBytes);
  gRotationFailing = false;
}

void msgSetRotationBytesForTest(int64_t bytes) { gRotateBytes.store(static_cast<off_t>(bytes)); }
