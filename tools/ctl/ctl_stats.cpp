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

// Shared by the statistics view and by status. A value outside 0 to 2 gives "unknown" rather than
// an error.
const char* stateName(int32_t state) {
  switch (state) {
    case 0: return "started, not yet reset or stopped";
    case 1: return "ready (set up, reset or stopped)";
    case 2: return "going";
  }
  return "unknown";
}

// The lookup comes first, so getNetIntMem is reached only for a variable that is in the store as
// an int. On false *value stays untouched, and callers rely on the value they gave it beforehand.
bool readExistingInt(const char* name, int32_t* value) {
  NetVarInfo info;
  if (!netvarFind(name, &info) || info.kind != NetKind::Int) return false;
  *value = netGet(getNetIntMem(name));
  return true;
}

// A variable of this name but another kind counts as absent. counterValue makes no such check
// itself, so its callers ask here first.
bool arrayExists(const char* name) {
  NetVarInfo info;
  return netvarFind(name, &info) && info.kind == NetKind::IntArray;
}

}  // namespace ctl_internal

namespace {

using ctl_internal::arrayExists;
using ctl_internal::readExistingInt;
using ctl_internal::stateName;

// A counter or rate of the store: 32-bit counts that only count up, shown
// unsigned (a byte counter passes 2^31 within a second at full rate).
uint32_t counterValue(const char* array, int index) {
  // The store holds signed ints: a count of 3000000000 reads as -1294967296, and the cast brings
  // it back.
  return static_cast<uint32_t>(netGet(getNetIntArrayMem(array, index)));
}


// One view: the program and run state, then the counter rows.
std::string renderStats(bool all, bool withState) {
  std::string out;
  char line[256];
  if (withState) {
    int32_t pid = 0, state = 0, alive = 0;
    // Each variable is looked up on its own, so one that is missing changes only its own part of
    // the header.
    bool havePid = readExistingInt("PID_EXEC", &pid);
    bool haveState = readExistingInt("DACQ_State", &state);
    bool haveAlive = readExistingInt("DACQ_Alive", &alive);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char clock[32];
    strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &local);
    // A stored pid alone does not prove a running program, since the number can outlast its
    // process.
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
  // Missing rates are shown as "-", so that they differ from a measured rate of 0.
  bool haveRates = arrayExists("DACQ_Rates");
  snprintf(line, sizeof line, "%5s %11s %11s  %s\n", "index", "count", "rate/s", "counts");
  out += line;
  int shown = 0;
  for (int i = 0; i < kNetArrayLength; ++i) {
    uint32_t count = counterValue("DACQ_Stats", i);
    uint32_t rate = haveRates ? counterValue("DACQ_Rates", i) : 0;
    // A row is hidden only when both numbers are 0; a count of 0 whose rate is not yet 0 still
    // shows.
    if (!all && count == 0 && rate == 0) continue;
    // Neither function returns null: an index without a row gives "", which the test of text[0]
    // below turns into "(not counted)".
    const char* text = all ? ctlCounterMeaning(i) : ctlCounterName(i);
    std::string rateText = haveRates ? std::to_string(rate) : std::string("-");
    snprintf(line, sizeof line, "%5d %11u %11s  %s\n", i, count, rateText.c_str(),
             text[0] ? text : "(not counted)");
    out += line;
    ++shown;
  }
  if (shown == 0) out += "(every counter is 0)\n";
  return out;
}

// The hits of each board and channel (DACQ_ChannelHits), the counts as
// unsigned 32-bit numbers like the counters they come from.
struct ChannelView {
  uint32_t hits[kChannelHitsCount];
  // Used only as a difference between two views, to get the seconds between them.
  int64_t atNs;
};

// The elements are read one after another from the live store, so the view is not a snapshot of a
// single instant. The time is taken after the last read in each view, which keeps the interval
// between two views comparable.
ChannelView readChannels() {
  ChannelView v;
  for (int i = 0; i < kChannelHitsCount; ++i)
    v.hits[i] = static_cast<uint32_t>(netGet(getNetIntArrayMem("DACQ_ChannelHits", i)));
  v.atNs = platformNowNs();
  return v;
}

// The table: a row per board with hits (all: every board), a column per
// channel; with a previous view, a second row of hits per second since it.
std::string renderChannels(const ChannelView& now, const ChannelView* before, bool all) {
  std::string out = "board";
  char cell[32];
  for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
    snprintf(cell, sizeof cell, " %9s", ("ch" + std::to_string(ch)).c_str());
    out += cell;
  }
  out += "      total\n";
  // Without an earlier view this is 0, and the rate row is left out. Stamps 2000000000 ns apart
  // give 2.0 s.
  const double seconds = before ? (now.atNs - before->atNs) / 1e9 : 0;
  int shown = 0;
  for (int b = 1; b <= kBoardCount; ++b) {
    // 64 bits, because the sum of several 32-bit counts can pass 2^32.
    uint64_t total = 0;
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) total += now.hits[channelHitsIndex(b, ch)];
    if (!all && total == 0) continue;
    ++shown;
    snprintf(cell, sizeof cell, "%5d", b);
    out += cell;
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
      snprintf(cell, sizeof cell, " %9u", now.hits[channelHitsIndex(b, ch)]);
      out += cell;
    }
    snprintf(cell, sizeof cell, " %10llu\n", static_cast<unsigned long long>(total));
    out += cell;
    // Skips only the rate row, as the counts of this board are already in the output. The test
    // also keeps the division below from a zero interval.
    if (before == nullptr || !(seconds > 0)) continue;
    out += "  1/s";
    double sum = 0;
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
      // 1000 hits before and 1500 now over 2 s give 250. The counts are unsigned, so a falling
      // count must be caught before the subtraction, or it would turn into a huge rate. A count
      // that wrapped past 2^32 also reads as a fall and gives 0.
      const int i = channelHitsIndex(b, ch);
      // A clear between the views makes the count fall: no rate then.
      const double rate = now.hits[i] >= before->hits[i] ? (now.hits[i] - before->hits[i]) / seconds : 0;
      sum += rate;
      snprintf(cell, sizeof cell, " %9.0f", rate);
      out += cell;
    }
    snprintf(cell, sizeof cell, " %10.0f\n", sum);
    out += cell;
  }
  if (shown == 0) out += "(no hits on any board)\n";
  return out;
}

// The hits stand in channel order from channel 0. Boards can be left out, so a reader must go by
// "board" and not by the position in the list.
std::string channelsJson(const ChannelView& now, bool all) {
  std::string out = "{\"boards\": [";
  bool first = true;
  for (int b = 1; b <= kBoardCount; ++b) {
    std::string hits;
    uint64_t total = 0;
    for (int ch = 0; ch < kChannelsPerBoard; ++ch) {
      const uint32_t n = now.hits[channelHitsIndex(b, ch)];
      total += n;
      hits += (ch ? ", " : "") + std::to_string(n);
    }
    if (!all && total == 0) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"board\": " + std::to_string(b) + ", \"hits\": [" + hits + "]}";
  }
  // With no board listed the result is {"boards": []} on one line.
  return out + (first ? "]}\n" : "\n]}\n");
}

// The counters as one JSON object for scripts.
std::string statsJson(bool all) {
  // null tells a variable that is absent from one that holds 0.
  auto intOrNull = [](const char* name) {
    int32_t v = 0;
    return readExistingInt(name, &v) ? std::to_string(v) : std::string("null");
  };
  bool haveRates = arrayExists("DACQ_Rates");
  std::string out = "{\"state\": " + intOrNull("DACQ_State") + ", \"run_number\": " +
                    intOrNull("DACQ_RunNumber") + ", \"counters\": [";
  bool first = true;
  for (int i = 0; i < kNetArrayLength; ++i) {
    uint32_t count = counterValue("DACQ_Stats", i);
    uint32_t rate = haveRates ? counterValue("DACQ_Rates", i) : 0;
    if (!all && count == 0 && rate == 0) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"index\": " + std::to_string(i) + ", \"count\": " + std::to_string(count) +
           ", \"rate\": " + (haveRates ? std::to_string(rate) : std::string("null")) +
           ", \"counts\": " + jsonQuote(ctlCounterMeaning(i)) + "}";
  }
  out += first ? "]}\n" : "\n]}\n";
  return out;
}

// Returns kCtlOk when stopped or when the asked number of frames is drawn, kCtlFailed when the
// store shrank.
int watchStats(const ctl_internal::Context& ctx) {
  ctl_internal::WatchSignals signals;
  ChannelView previous{};
  for (long frame = 0; !ctl_internal::watchStopped(); ++frame) {
    std::string view;
    if (ctx.channels) {
      ChannelView now = readChannels();
      // The first frame has nothing to compare with, so rates begin with the second.
      view = renderChannels(now, frame > 0 ? &previous : nullptr, ctx.all);
      previous = now;
    } else {
      view = renderStats(ctx.all, true);
    }
    ctl_internal::watchDraw(view, frame);
    // Tested after every drawing, so the loop ends instead of reading on from a store that has
    // shrunk.
    if (netvarStoreShrunk()) {
      ctl_internal::error("the NetVar store %s was shrunk under zivida-ctl; its counters cannot "
                          "be read any more", platformPath("netvars").c_str());
      return kCtlFailed;
    }
    // A count of 0 sets no limit. With 3, frames 0, 1 and 2 are drawn and the loop ends without a
    // wait after the last. A stop during the sleep is seen at the head of the loop, before another
    // frame is read.
    if (ctx.count > 0 && frame + 1 >= ctx.count) break;
    ctl_internal::watchSleep(ctx.watchS);
  }
  return kCtlOk;
}

}  // namespace

// The plain wording where the row has one, else its full meaning; "" for an index without a row.
const char* ctlCounterName(int index) {
  const CounterRow* c = findCounter(index);
  if (c == nullptr) return "";
  return c->plain != nullptr ? c->plain : c->meaning;
}

const char* ctlCounterMeaning(int index) {
  const CounterRow* c = findCounter(index);
  return c != nullptr ? c->meaning : "";
}

namespace ctl_internal {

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
  // Must come before any view is made, because the views read DACQ_Stats without checking for it.
  // It is required with the channel view too.
  if (!arrayExists("DACQ_Stats")) {
    error("DACQ_Stats does not exist in %s (zivida-dacq has not started there)", homeText());
    return kCtlFailed;
  }
  if (ctx.channels && !arrayExists("DACQ_ChannelHits")) {
    error("DACQ_ChannelHits does not exist in %s (zivida-dacq of this version has not started "
          "there)", homeText());
    return kCtlFailed;
  }
  if (ctx.optionsSeen & kOptWatch) {
    // Moves the cursor home and clears the screen once before the first frame; output into a file
    // or pipe gets no such codes from here.
    if (isatty(STDOUT_FILENO)) fputs("\033[H\033[2J", stdout);
    return watchStats(ctx);
  }
  if (ctx.channels) {
    ChannelView now = readChannels();
    // The temporary strings live until the end of the whole statement, so the pointers stay valid
    // while fputs reads them.
    fputs(ctx.json ? channelsJson(now, ctx.all).c_str() : renderChannels(now, nullptr, ctx.all).c_str(),
          stdout);
    return kCtlOk;
  }
  // A single text view leaves out the header with clock, pid and run state, which only the watched
  // view shows.
  fputs(ctx.json ? statsJson(ctx.all).c_str() : renderStats(ctx.all, false).c_str(), stdout);
  return kCtlOk;
}

}  // namespace ctl_internal
