// tools/ctl/ctl_stats.cpp: the statistics view: the counters of DACQ_Stats
// with what each counts and its rate from DACQ_Rates, once or redrawn in
// place every few seconds with the run state.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/json.h"
#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {

const char* stateName(int32_t state) {
  switch (state) {
    case 0: return "started, not yet reset or stopped";
    case 1: return "ready (set up, reset or stopped)";
    case 2: return "going";
  }
  return "unknown";
}

// Looks the variable up before asking for its memory, and accepts only an int. On false the value
// is left untouched, so callers set their own default first.
bool readExistingInt(const char* name, int32_t* value) {
  NetVarInfo info;
  if (!netvarFind(name, &info) || info.kind != NetKind::Int) return false;
  *value = netGet(getNetIntMem(name));
  return true;
}

// Asked before elements are read, so that a missing array can be told from one full of zeros.
bool arrayExists(const char* name) {
  NetVarInfo info;
  return netvarFind(name, &info) && info.kind == NetKind::IntArray;
}

}  // namespace ctl_internal

namespace {

using ctl_internal::arrayExists;
using ctl_internal::readExistingInt;
using ctl_internal::stateName;

// The handler only sets this flag, which is of the type the C standard lets a signal handler
// write. The watch loop and its sleep poll it.
volatile sig_atomic_t gStopWatch = 0;
void onStopSignal(int) { gStopWatch = 1; }

// One view: the program and run state, then the counter rows.
std::string renderStats(bool all, bool withState) {
  std::string out;
  char line[256];
  if (withState) {
    int32_t pid = 0, state = 0, alive = 0;
    bool havePid = readExistingInt("PID_EXEC", &pid);
    bool haveState = readExistingInt("DACQ_State", &state);
    bool haveAlive = readExistingInt("DACQ_Alive", &alive);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char clock[32];
    strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &local);
    // A pid in the store is not enough, since the variable can outlive the process; the process
    // must also be alive.
    std::string program = (havePid && pid > 0 && ctl_internal::processAlive(pid))
                              ? "pid " + std::to_string(pid)
                              : std::string("not running");
    snprintf(line, sizeof line, "%s  %s  zivida-dacq %s\n", clock, platformHome().c_str(),
             program.c_str());
    out += line;
    if (haveState) {
      snprintf(line, sizeof line, "run state %d: %s", state, stateName(state));
    } else {
      snprintf(line, sizeof line, "run state: DACQ_State not set");
    }
    out += line;
    if (haveAlive) out += "   DACQ_Alive " + std::to_string(alive);
    out += "\n\n";
  }
  // Without the rates array the column shows "-" rather than a misleading 0, and the count alone
  // decides whether a row appears.
  bool haveRates = arrayExists("DACQ_Rates");
  snprintf(line, sizeof line, "%5s %11s %11s  %s\n", "index", "count", "rate/s", "counts");
  out += line;
  int shown = 0;
  for (int i = 0; i < kNetArrayLength; ++i) {
    int32_t count = netGet(getNetIntArrayMem("DACQ_Stats", i));
    int32_t rate = haveRates ? netGet(getNetIntArrayMem("DACQ_Rates", i)) : 0;
    // A counter at 0 with a non-zero rate still gets its row.
    if (!all && count == 0 && rate == 0) continue;
    const char* text = ctlCounterName(i);
    std::string rateText = haveRates ? std::to_string(rate) : std::string("-");
    snprintf(line, sizeof line, "%5d %11d %11s  %s\n", i, count, rateText.c_str(),
             text[0] ? text : "(not counted)");
    out += line;
    ++shown;
  }
  if (shown == 0) out += "(every counter is 0)\n";
  return out;
}

// Sleeps up to seconds, in short steps so that an interrupt ends it soon.
void sleepWatch(double seconds) {
  // A fixed end time keeps the overshoot of the short sleeps from adding up.
  int64_t end = platformNowNs() + static_cast<int64_t>(seconds * 1e9);
  while (!gStopWatch) {
    int64_t left = end - platformNowNs();
    if (left <= 0) break;
    // Steps are at most 50 ms. The rest is rounded up to whole milliseconds, so 1200000 ns becomes
    // 2 ms; rounding down would turn a rest below 1 ms into a sleep of 0 and a busy loop.
    platformSleepMs(left > 50000000 ? 50 : (left + 999999) / 1000000);
  }
}

// The counters as one JSON object for scripts.
std::string statsJson(bool all) {
  // A variable that is missing or not an int becomes null, so a script can tell it from a real 0.
  auto intOrNull = [](const char* name) {
    int32_t v = 0;
    return readExistingInt(name, &v) ? std::to_string(v) : std::string("null");
  };
  bool haveRates = arrayExists("DACQ_Rates");
  std::string out = "{\"state\": " + intOrNull("DACQ_State") + ", \"run_number\": " +
                    intOrNull("DACQ_RunNumber") + ", \"counters\": [";
  bool first = true;
  for (int i = 0; i < kNetArrayLength; ++i) {
    int32_t count = netGet(getNetIntArrayMem("DACQ_Stats", i));
    int32_t rate = haveRates ? netGet(getNetIntArrayMem("DACQ_Rates", i)) : 0;
    // The same rule as in the text view, so both list the same counters.
    if (!all && count == 0 && rate == 0) continue;
    // The comma goes before each entry but the first, which leaves none at the end.
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"index\": " + std::to_string(i) + ", \"count\": " + std::to_string(count) +
           ", \"rate\": " + (haveRates ? std::to_string(rate) : std::string("null")) +
           ", \"counts\": " + jsonQuote(ctlCounterName(i)) + "}";
  }
  // With no entries the brackets close on the same line, as "counters": [].
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

// Redraws the view until a signal arrives or --count frames are shown. The signal handlers are in
// place only during the loop, and a frame already begun is finished before the loop ends.
int watchStats(const ctl_internal::Context& ctx) {
  struct sigaction stop, oldInt, oldTerm;
  // Zeroing leaves sa_flags at 0, so SA_RESTART is off and a signal can cut a blocking system call
  // short.
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  // Reset before the handlers go in; resetting it afterwards could wipe out a signal that had just
  // arrived.
  gStopWatch = 0;
  sigaction(SIGINT, &stop, &oldInt);
  sigaction(SIGTERM, &stop, &oldTerm);
  const bool tty = isatty(STDOUT_FILENO) != 0;
  for (long frame = 0; !gStopWatch; ++frame) {
    std::string view = renderStats(ctx.all, true);
    // On a terminal: cursor home, the view, clear what the last view left.
    if (tty) {
      fputs("\033[H", stdout);
      // Each line is followed by an erase to the end of the line, or a shorter line would keep the
      // tail of the old one. The loop needs a view that ends in a newline, because it does not
      // test find for npos.
      for (size_t at = 0; at < view.size();) {
        size_t nl = view.find('\n', at);
        fwrite(view.data() + at, 1, nl - at, stdout);
        fputs("\033[K\n", stdout);
        at = nl + 1;
      }
      fputs("\033[J", stdout);
    } else {
      if (frame > 0) fputs("\n", stdout);
      fputs(view.c_str(), stdout);
    }
    fflush(stdout);
    // A count of 0 means no limit. With 3, frames 0, 1 and 2 are drawn and the loop ends without a
    // last wait.
    if (ctx.count > 0 && frame + 1 >= ctx.count) break;
    sleepWatch(ctx.watchS);
  }
  // Puts back whatever handling of the two signals was in force before.
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return kCtlOk;
}

}  // namespace

// An index without a table row gives an empty string, never null, so callers can test the first
// character directly.
const char* ctlCounterName(int index) {
  const CounterRow* c = findCounter(index);
  return c != nullptr ? c->meaning : "";
}

namespace ctl_internal {

// Checks the options, then the store, then the array, and only then prints, so the drawing code
// can assume DACQ_Stats is there.
int cmdStats(const Context& ctx, const Command& cmd, const Args&) {
  if ((ctx.optionsSeen & kOptCount) && !(ctx.optionsSeen & kOptWatch)) {
    return usageError(&cmd, "--count goes with --watch");
  }
  if (ctx.json && (ctx.optionsSeen & kOptWatch)) {
    return usageError(&cmd, "--json prints the counters once; it does not go with --watch");
  }
  StoreState store = openExistingStore();
  if (store != StoreState::Open)
    return storeFailure(store, "no NetVar store in %s (zivida-dacq has not run there)");
  // renderStats and statsJson read the elements without a lookup of their own, so a missing array
  // has to stop here.
  if (!arrayExists("DACQ_Stats")) {
    error("DACQ_Stats does not exist in %s (zivida-dacq has not started there)", homeText());
    return kCtlFailed;
  }
  if (ctx.optionsSeen & kOptWatch) {
    // The screen is cleared once; later frames start at the top left corner and write over the old
    // text.
    if (isatty(STDOUT_FILENO)) fputs("\033[H\033[2J", stdout);
    return watchStats(ctx);
  }
  // Both temporary strings live until the end of the whole statement, so the pointer is still
  // valid while fputs reads it.
  fputs(ctx.json ? statsJson(ctx.all).c_str() : renderStats(ctx.all, false).c_str(), stdout);
  return kCtlOk;
}

}  // namespace ctl_internal
