// services/msglog.cpp: the message logger, <home>/messages.log.
//
// A line: "2026-12-18T09:40:00.123Z source=9 class=3 <text>\n". The text is
// escaped so that one message is always one line: backslash, newline, CR
// and tab as \\ \n \r \t, other control bytes as \xHH. The line is built
// whole and written with one write(2) on an O_APPEND descriptor, which the
// kernel appends atomically, so lines of threads and processes never mix.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "services/services.h"

namespace {

std::mutex gLogMutex;  // guards gLogFd (the writes themselves need no lock)
int gLogFd = -1;

int logFd() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gLogFd >= 0) return gLogFd;
  // Checked like every file of the run directory: never through a link,
  // only a regular file of ours.
  gLogFd = platformOpenFile("messages.log", O_WRONLY | O_APPEND | O_CREAT);
  return gLogFd;
}

void appendEscaped(std::string& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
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
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ source=%d class=%d ",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(tv.tv_usec / 1000), source, messageClass);
  std::string line(stamp);
  appendEscaped(line, text ? text : "");
  line += '\n';
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

void msgReset() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (gLogFd >= 0) close(gLogFd);
  gLogFd = -1;
}
