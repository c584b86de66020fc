// tools/ctl/spectruminfo.cpp: the info kept beside a spectrum.
#include "tools/ctl/spectruminfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/platform.h"
#include "services/services.h"

namespace {

// Both readers, the writer and the remover go through this one folder name, so a change here makes
// info already stored invisible to all of them.
constexpr const char* kInfoDir = "spectrum-info";

// Writes *out only on success. The end check refuses trailing text such as "1.5x".
bool finiteNumber(const std::string& text, double* out) {
  if (text.empty() || text.size() > 40) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  // "1e999" overflows and sets errno, while "inf" and "nan" parse without an error, so isfinite
  // has to stop those.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Twelve characters leave room for the longest 32-bit value, "-2147483648" with 11. The bounds lo
// and hi must lie within int32_t, or the cast below would change the value.
bool wholeNumber(const std::string& text, int64_t lo, int64_t hi, int32_t* out) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Splits at the first colon: "0.5:1.25" gives offset 0.5 and gain 1.25, while "1:2:3" fails
// because "2:3" is not a number. The outputs stay untouched on failure.
bool parseCalibration(const std::string& text, double* offset, double* gain) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  double o = 0, g = 0;
  if (!finiteNumber(text.substr(0, colon), &o) || !finiteNumber(text.substr(colon + 1), &g) ||
      g == 0)
    return false;
  *offset = o;
  *gain = g;
  return true;
}

// Each line stands alone: when a key repeats, the last valid line wins, and a bad one leaves the
// earlier values in place.
SpectrumInfo spectrumInfoParse(const std::string& text) {
  SpectrumInfo info;
  std::istringstream lines(text.substr(0, kSpectrumInfoMaxBytes));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, a, b, c, d, extra;
    // Missing words stay empty and then fail the number checks; a sixth word lands in extra and
    // rules the line out.
    words >> key >> a >> b >> c >> d >> extra;
    if (!extra.empty()) continue;
    if (key == "calibration" && c.empty()) {
      double o, g;
      if (finiteNumber(a, &o) && finiteNumber(b, &g) && g != 0) {
        info.calibrated = true;
        info.calOffset = o;
        info.calGain = g;
      }
    } else if (key == "definition") {
      // Numbers go into a scratch copy first, so a line with one bad field changes nothing in
      // info.
      SpectrumInfo t;
      if (wholeNumber(a, 0, 1300, &t.group) && wholeNumber(b, 0, 63, &t.item) &&
          wholeNumber(c, INT32_MIN, INT32_MAX, &t.offset) && wholeNumber(d, 0, 31, &t.shift)) {
        info.defined = true;
        info.group = t.group, info.item = t.item, info.offset = t.offset, info.shift = t.shift;
      }
    } else if (key == "source" && d.empty()) {
      SpectrumInfo t;
      if (wholeNumber(a, 1, 8, &t.board) && wholeNumber(b, 0, 15, &t.channel) &&
          wholeNumber(c, 1, 2, &t.value)) {
        info.sourced = true;
        info.board = t.board, info.channel = t.channel, info.value = t.value;
      }
    }
  }
  return info;
}

// Writes the lines spectrumInfoParse reads. With 17 significant digits a double reads back
// exactly: 0.1 is written as 0.10000000000000001.
std::string spectrumInfoText(const SpectrumInfo& info) {
  char line[160];
  std::string out;
  if (info.calibrated) {
    snprintf(line, sizeof line, "calibration %.17g %.17g\n", info.calOffset, info.calGain);
    out += line;
  }
  if (info.defined) {
    snprintf(line, sizeof line, "definition %d %d %d %d\n", info.group, info.item, info.offset,
             info.shift);
    out += line;
  }
  if (info.sourced) {
    snprintf(line, sizeof line, "source %d %d %d\n", info.board, info.channel, info.value);
    out += line;
  }
  return out;
}

namespace {

// The info of an open file (closed here): a regular file with one link.
SpectrumInfo readInfoFd(int fd) {
  // Takes a failed open as it comes, so callers pass the descriptor on unchecked.
  if (fd < 0) return SpectrumInfo();
  struct stat st;
  char buffer[kSpectrumInfoMaxBytes];
  ssize_t n = -1;
  // Checks the open descriptor, not the path, so the file tested is the file read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
    n = pread(fd, buffer, sizeof buffer, 0);
  close(fd);
  if (n <= 0) return SpectrumInfo();
  return spectrumInfoParse(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace

SpectrumInfo spectrumInfoRead(const std::string& name) {
  if (!sasValidName(name.c_str())) return SpectrumInfo();
  int dir = platformOpenSubdir(kInfoDir, false);
  if (dir < 0) return SpectrumInfo();
  int fd = platformOpenFile(name.c_str(), O_RDONLY | O_CLOEXEC, dir);
  close(dir);
  return readInfoFd(fd);
}

SpectrumInfo spectrumInfoReadIn(const std::string& home, const std::string& name) {
  if (!sasValidName(name.c_str())) return SpectrumInfo();
  // O_NOFOLLOW covers only the last component of a path, hence one open per level, each relative
  // to the descriptor before it.
  int homeFd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homeFd < 0) return SpectrumInfo();
  int dir = openat(homeFd, kInfoDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(homeFd);
  if (dir < 0) return SpectrumInfo();
  // O_NONBLOCK: a FIFO in its place must not hold the reader.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  return readInfoFd(fd);
}

int spectrumInfoWrite(const std::string& name, const SpectrumInfo& info, std::string* why) {
  if (!sasValidName(name.c_str())) {
    *why = "not a spectrum name";
    return -1;
  }
  int dir = platformOpenSubdir(kInfoDir, true);
  if (dir < 0) {
    *why = platformProblemText();
    return -1;
  }
  // A name no spectrum can have (spectrum names never start with '.').
  const std::string temp = ".new-" + name;
  // A temporary file left by an interrupted write would make the O_EXCL open below fail.
  unlinkat(dir, temp.c_str(), 0);
  int fd = platformOpenFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, dir);
  if (fd < 0) {
    *why = platformProblemText();
    close(dir);
    return -1;
  }
  const std::string text = spectrumInfoText(info);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // A short write may set no errno; EIO then keeps the message from describing success.
  int failure = ok ? 0 : (errno ? errno : EIO);
  // A write error can surface only at close, so the rename waits for it. An earlier failure keeps
  // its own errno.
  if (close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  // The rename swaps the file in one step, so a reader finds either the old info or the complete
  // new one.
  if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    unlinkat(dir, temp.c_str(), 0);
    *why = strerror(failure);
  }
  close(dir);
  return ok ? 0 : -1;
}

int spectrumInfoRemove(const std::string& name, std::string* why) {
  // spectrumInfoWrite refuses such a name, so there is nothing to remove.
  if (!sasValidName(name.c_str())) return 0;
  int dir = platformOpenSubdir(kInfoDir, false);
  if (dir < 0) return 0;  // nothing kept
  int rc = unlinkat(dir, name.c_str(), 0);
  // Saved at once, since close may overwrite errno.
  int failure = errno;
  close(dir);
  if (rc != 0 && failure != ENOENT) {
    *why = strerror(failure);
    return -1;
  }
  return 0;
}
