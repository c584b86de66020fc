// tools/ctl/ctl_status.cpp: status, the state of the run directory in a
// few lines: whether zivida-dacq runs (pid, since when), the run (number,
// state, paused, how long it goes), hits and output per second, and the
// alerts (tools/ctl/alerts.h), once or redrawn every few seconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/json.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/alerts.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {
namespace {

// The window over which a one-shot status measures the rates of a going run.
constexpr double kRateWindowS = 1.0;
// How much of messages.log is searched for the start of the run.
constexpr off_t kLogTailBytes = 256 * 1024;

// One look at the run directory: the alerts' snapshot and the totals the
// rates are measured from.
struct Look {
  AlertSnapshot snap;
  bool haveHits = false;
  uint64_t hits = 0;  // sum of DACQ_ChannelHits, each element taken as unsigned
};

Look takeLook() {
  Look l;
  alertsRead(&l.snap);
  NetVarInfo info;
  if (l.snap.storeOpen && netvarFind(netName("DACQ_ChannelHits"), &info) &&
      info.kind == NetKind::IntArray) {
    l.haveHits = true;
    for (int i = 0; i < kNetArrayLength; ++i)
      l.hits += static_cast<uint32_t>(netGet(getNetIntArrayMem(netName("DACQ_ChannelHits"), i)));
  }
  return l;
}

// A per-second rate between two looks of the same run; -1 when it cannot
// be told. Each 32-bit count steps modulo 2^32, so a wrap is no fall.
double perSecond(uint64_t step, const Look& a, const Look& b) {
  double s = static_cast<double>(b.snap.timeNs - a.snap.timeNs) / 1e9;
  return s > 0 ? static_cast<double>(step) / s : -1.0;
}
bool sameRun(const Look& a, const Look& b) {
  return a.snap.storeOpen && b.snap.storeOpen && a.snap.runNumber == b.snap.runNumber &&
         a.snap.running && b.snap.running;
}
double hitsPerSecond(const Look* a, const Look& b) {
  if (a == nullptr || !sameRun(*a, b) || !a->haveHits || !b.haveHits) return -1.0;
  // The elements wrap one by one; their sum is compared element-wise.
  return b.hits >= a->hits ? perSecond(b.hits - a->hits, *a, b) : -1.0;
}
double bytesPerSecond(const Look* a, const Look& b) {
  if (a == nullptr || !sameRun(*a, b) || !a->snap.haveStats || !b.snap.haveStats) {
    // Without a window: the program's own rate of the last period.
    return b.snap.haveRates ? static_cast<double>(b.snap.rates[kStatBytesSent]) : -1.0;
  }
  uint32_t step = b.snap.stats[kStatBytesSent] - a->snap.stats[kStatBytesSent];
  return perSecond(step, *a, b);
}

// The wall-clock start of a process (Unix seconds), -1 when unknown.
double processStart(pid_t pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return -1;
  // Fields after the name: state is field 3; starttime is field 22.
  unsigned long long start = 0;
  int field = 2;
  for (const char* q = p + 1; *q; ++q) {
    if (*q != ' ') continue;
    ++field;
    if (field == 22) {
      start = strtoull(q + 1, nullptr, 10);
      break;
    }
  }
  if (field != 22) return -1;
  f = fopen("/proc/stat", "re");
  if (f == nullptr) return -1;
  long long boot = -1;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "btime %lld", &boot) == 1) break;
  }
  fclose(f);
  long ticks = sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks <= 0) return -1;
  return static_cast<double>(boot) + static_cast<double>(start) / static_cast<double>(ticks);
}

double wallNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// When run number run started (Unix seconds), from its "ZIVIDA run N
// started" line in messages.log; -1 when the log does not say.
double runStart(int32_t run) {
  int fd = platformOpenFile("messages.log", O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  std::string tail;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    off_t from = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
    tail.resize(static_cast<size_t>(st.st_size - from));
    ssize_t got = pread(fd, tail.data(), tail.size(), from);
    tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  const std::string mark = "ZIVIDA run " + std::to_string(run) + " started";
  size_t at = tail.rfind(mark);
  if (at == std::string::npos) return -1;
  size_t lineStart = tail.rfind('\n', at);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  struct tm tm {};
  int ms = 0;
  if (sscanf(tail.c_str() + lineStart, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
             &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

// "3 h 2 min 5 s", "2 min 5 s", "5 s".
std::string duration(double seconds) {
  long s = seconds < 0 ? 0 : static_cast<long>(seconds);
  char text[64];
  if (s >= 3600) {
    snprintf(text, sizeof text, "%ld h %ld min %ld s", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%ld s", s);
  }
  return text;
}

std::string localTime(double unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string numberOrNull(double v, const char* format) {
  if (v < 0) return "null";
  char text[64];
  snprintf(text, sizeof text, format, v);
  return text;
}

// The status of now, in text or JSON; previous is the look before (for
// rates and rising counters), null when none.
std::string renderStatus(const Look& now, const Look* previous, bool json) {
  const AlertSnapshot& s = now.snap;
  std::vector<Alert> alerts = alertsCompute(s, previous ? &previous->snap : nullptr);
  const bool going = s.haveState && s.runState == 2;
  double since = s.running ? processStart(s.pid) : -1;
  double runSeconds = going && s.runNumber > 0 ? runStart(s.runNumber) : -1;
  if (runSeconds >= 0) runSeconds = wallNow() - runSeconds;
  double hits = going ? hitsPerSecond(previous, now) : -1;
  double bytes = going ? bytesPerSecond(previous, now) : -1;
  if (json) {
    std::string out = "{\"running\": ";
    out += s.running ? "true" : "false";
    out += ", \"pid\": " + (s.running ? std::to_string(s.pid) : std::string("null"));
    out += ", \"since\": " + numberOrNull(since, "%.0f");
    out += ", \"run_state\": " + (s.haveState ? std::to_string(s.runState) : std::string("null"));
    out += ", \"run_state_text\": " +
           (s.haveState ? jsonQuote(stateName(s.runState)) : std::string("null"));
    out += ", \"paused\": ";
    out += s.paused != 0 ? "true" : "false";
    out += ", \"run_number\": " + (s.runNumber > 0 ? std::to_string(s.runNumber) : "null");
    out += ", \"run_seconds\": " + numberOrNull(runSeconds, "%.1f");
    out += ", \"hits_per_second\": " + numberOrNull(hits, "%.0f");
    out += ", \"output_bytes_per_second\": " + numberOrNull(bytes, "%.0f");
    out += ", \"alerts\": " + alertsJson(alerts) + "}\n";
    return out;
  }
  std::string out;
  char line[512];
  if (!s.storeOpen) {
    snprintf(line, sizeof line, "zivida-dacq  not running (no NetVar store in %s)\n", homeText());
    out += line;
  } else if (s.running) {
    std::string when = since >= 0 ? ", since " + localTime(since) + " (" +
                                        duration(wallNow() - since) + ")"
                                  : std::string();
    snprintf(line, sizeof line, "zivida-dacq  running, pid %d%s\n", s.pid, when.c_str());
    out += line;
  } else {
    out += "zivida-dacq  not running\n";
  }
  if (s.haveState) {
    std::string run = s.runNumber > 0 ? "run " + std::to_string(s.runNumber) + ", " : "";
    run += stateName(s.runState);
    if (going && s.paused != 0) run += ", paused";
    if (runSeconds >= 0) run += ", for " + duration(runSeconds);
    snprintf(line, sizeof line, "run          %s\n", run.c_str());
    out += line;
  }
  if (going) {
    snprintf(line, sizeof line, "rates        %s hits/s, %s MB/s output\n",
             hits >= 0 ? numberOrNull(hits, "%.0f").c_str() : "-",
             bytes >= 0 ? numberOrNull(bytes / 1e6, "%.2f").c_str() : "-");
    out += line;
  }
  if (alerts.empty()) out += "alerts       none\n";
  for (size_t i = 0; i < alerts.size(); ++i) {
    snprintf(line, sizeof line, "%-12s %s: %s\n", i == 0 ? "alerts" : "",
             alertLevelName(alerts[i].level), escapeText(alerts[i].text.c_str(), false).c_str());
    out += line;
  }
  return out;
}

}  // namespace

int cmdStatus(const Context& ctx, const Command& cmd, const Args&) {
  if ((ctx.optionsSeen & kOptCount) && !(ctx.optionsSeen & kOptWatch)) {
    return usageError(&cmd, "--count goes with --watch");
  }
  StoreState store = openExistingStore();
  if (store == StoreState::Unsafe || store == StoreState::Refused) return storeFailure(store, "");
  WatchSignals signals;
  Look before = takeLook();
  Look now = before;
  bool havePrevious = false;
  const bool watching = (ctx.optionsSeen & kOptWatch) != 0;
  // A one-shot status of a going run measures its rates over a window.
  if (!watching && now.snap.running && now.snap.haveState && now.snap.runState == 2) {
    watchSleep(kRateWindowS);
    now = takeLook();
    havePrevious = true;
  }
  if (watching && !ctx.json && isatty(STDOUT_FILENO)) fputs("\033[H\033[2J", stdout);
  for (long frame = 0;; ++frame) {
    std::string view = renderStatus(now, havePrevious ? &before : nullptr, ctx.json);
    if (watching && !ctx.json) {
      watchDraw(view, frame);
    } else {
      fputs(view.c_str(), stdout);
      fflush(stdout);
    }
    if (netvarStoreShrunk()) {
      error("the NetVar store %s was shrunk under zivida-ctl; it cannot be read any more",
            platformPath("netvars").c_str());
      return kCtlFailed;
    }
    if (!watching || watchStopped()) break;
    if (ctx.count > 0 && frame + 1 >= ctx.count) break;
    watchSleep(ctx.watchS);
    if (watchStopped()) break;
    before = now;
    havePrevious = true;
    // A store that appeared since (the program started) is opened now.
    if (!before.snap.storeOpen) openExistingStore();
    now = takeLook();
  }
  if (!(ctx.optionsSeen & kOptWatch) && !now.snap.running) return kCtlNoProgram;
  return kCtlOk;
}

}  // namespace ctl_internal
