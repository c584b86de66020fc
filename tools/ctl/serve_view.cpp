// tools/ctl/serve_view.cpp: what "zivida-ctl serve" knows of a run: the
// readings of the NetVar store, the view built across them, the texts of
// /metrics and of the JSON answers, and the reading of spectrum cells.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/number.h"
#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/serve.h"

namespace serve {

namespace {


// JSON text with any byte that is not UTF-8 (a spectrum name is any file
// name) replaced, so a dump never throws.
std::string dumpJson(const nlohmann::json& j) {
  // The indent of -1 gives compact text on one line. No newline is added.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using ctl_internal::arrayExists;
using ctl_internal::readExistingInt;

// A counter as the table names it, or a plain word for an index nothing counts.
std::string counterName(int index) {
  // A missing name is an empty string, not null: the first character is read without a check, here
  // and in counterShown.
  const char* text = ctlCounterName(index);
  return text[0] ? text : "(not counted)";
}

// Counters shown by name: those the table names, and any other that moved.
bool counterShown(const View& v, int index) {
  // An unnamed counter therefore appears once it has counted, and stays while its count is not 0.
  // The metrics and the status use the same test, so both show the same counters.
  return ctlCounterName(index)[0] != '\0' || v.counts[index] != 0 || v.rates[index] != 0;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Readings                                                                  */
/* ------------------------------------------------------------------------ */

Sample StoreReader::read(int64_t nowUnixMs, bool exclusive, bool* needExclusive) {
  // Takes one reading of the store. Opening or closing it needs exclusive; a call without it that
  // finds either necessary changes nothing, sets *needExclusive and returns a sample with little
  // more than the time, so that the caller can repeat the call with exclusive set. While the store
  // stays as it is, calls without exclusive are enough.
  if (needExclusive != nullptr) *needExclusive = false;
  // True when this call has to give up because it may not change the store. Each place that opens
  // or closes the store asks this first.
  auto mustWait = [&] {
    if (exclusive) return false;
    if (needExclusive != nullptr) *needExclusive = true;
    return true;
  };
  Sample s;
  s.unixMs = nowUnixMs;
  std::string path = platformPath("netvars");
  struct stat st;
  // A store of size 0 is one being made: opening it now could lay it out.
  bool present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (!present) {
    // The file is gone or not yet filled while the old one is still open. With exclusive it is
    // closed, and a refusal is forgotten too, so that whatever appears next is tried.
    if (open_ && mustWait()) return s;
    if (open_) netvarClose();
    open_ = refusedSame_ = false;
    return s;
  }
  int64_t ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Device and inode together identify the file: another file put in place under the same path
  // differs in them even when its size is equal.
  bool same = st.st_dev == dev_ && st.st_ino == ino_;
  // A replaced file is a new store; a store cut short would fault when read
  // (the mapping guard turned a fault into zero pages: let it go as well).
  bool shrunk = open_ && netvarStoreShrunk();
  // A change of size counts as well, in either direction, because size_ is the length the store
  // had when it was opened.
  if (open_ && (!same || st.st_size != size_ || shrunk)) {
    if (mustWait()) return s;
    if (shrunk) fprintf(stderr, "zivida-ctl serve: %s was cut short under serve; it is read again once it is whole\n", path.c_str());
    netvarClose();
    open_ = false;
  }
  if (!open_) {
    // This very file was refused before and has not changed since, by its change time in
    // nanoseconds. It is reported as refused without another attempt, which would print the
    // message at every reading.
    if (refusedSame_ && same && ctimeNs == ctimeNs_) {
      s.store = Store::Refused;
      return s;
    }
    // Must come before the fields are set. If a call that gives up had already stored the new
    // change time while refusedSame_ was still true, the repeated call would take the changed file
    // for the refused one and not try it.
    if (mustWait()) return s;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    ctimeNs_ = ctimeNs;
    size_ = st.st_size;
    refusedSame_ = false;
    // The run directory may have been replaced since it was last opened:
    // forget its kept descriptor so that the store is looked for afresh.
    platformSetHome(std::string(platformHome()));
    if (netvarOpenExisting() != 0) {
      // Refused (its message is printed once): tried again when it changes.
      refusedSame_ = true;
      s.store = Store::Refused;
      return s;
    }
    // The identity was taken before the opening, by path. If the path now leads to another file,
    // it is not certain which one was opened, so it is closed again and open_ stays false.
    struct stat again;
    if (stat(path.c_str(), &again) != 0 || again.st_dev != dev_ || again.st_ino != ino_) {
      netvarClose();  // replaced while it was opened: the next reading takes the new one
      return s;
    }
    open_ = true;
    // Tells RunTracker that the counters come from a newly opened store and must not be compared
    // with those before.
    ++generation_;
  }
  s.store = Store::Open;
  s.storeGeneration = generation_;
  s.haveState = readExistingInt("DACQ_State", &s.state);
  // Read as a signed integer and then taken as unsigned, so a count past 2147483647 does not turn
  // negative.
  int32_t alive = 0;
  s.haveAlive = readExistingInt("DACQ_Alive", &alive);
  s.alive = static_cast<uint32_t>(alive);
  s.haveRunNumber = readExistingInt("DACQ_RunNumber", &s.runNumber);
  s.havePaused = readExistingInt("DACQ_Paused", &s.paused);
  s.haveTxEnable = readExistingInt("DACQ_TxEnable", &s.txEnable);
  // The fuller of two shares: 100 of 1000 entries and 600 of 1000 bytes give 0.6. Capacities of 0
  // are passed over, since they would be divided by; storeUsed then keeps its initial value, and
  // renderMetrics leaves out a negative one.
  NetVarUsage usage;
  if (netvarUsage(&usage) && usage.entryCapacity > 0 && usage.byteCapacity > 0) {
    s.storeUsed = std::max(static_cast<double>(usage.entries) / usage.entryCapacity,
                           static_cast<double>(usage.bytes) / usage.byteCapacity);
  }
  int32_t pid = 0;
  // A pid of 0 or below names no single process, so it is not looked up and running keeps its
  // initial value.
  if (readExistingInt("PID_EXEC", &pid) && pid > 0) {
    s.pid = pid;
    s.running = ctl_internal::processAlive(pid);
  }
  s.haveStats = arrayExists("DACQ_Stats");
  // The cells are read one after another while the program may go on counting, so two counters of
  // one sample can be a moment apart.
  if (s.haveStats) {
    int* cells = getNetIntArrayMem("DACQ_Stats", 0);
    for (int i = 0; i < kStatsCount; ++i) s.stats[i] = static_cast<uint32_t>(netGet(cells + i));
  }
  s.haveChannelHits = arrayExists("DACQ_ChannelHits");
  if (s.haveChannelHits) {
    int* cells = getNetIntArrayMem("DACQ_ChannelHits", 0);
    for (int i = 0; i < kChannelHitsCount; ++i) s.channelHits[i] = static_cast<uint32_t>(netGet(cells + i));
  }
  return s;
}

/* ------------------------------------------------------------------------ */
/* The view across readings                                                  */
/* ------------------------------------------------------------------------ */

void RunTracker::add(const Sample& s) {
  // Takes the readings in order of time and carries the counters, the start of the run, the rates
  // and the history from one to the next. last_, going_ and lastPid_ still describe the reading
  // before until they are set further down, so the comparisons have to stay above that.
  const bool first = !have_;
  // Signs that all counters began again, whatever their values: the first reading with counters, a
  // newly opened store or another process. The pid is compared with the last one that was not 0,
  // so a reading without a pid in between does not hide or fake a change.
  bool cleared = first || s.storeGeneration != last_.storeGeneration ||
                 (s.pid != 0 && s.pid != lastPid_);
  const bool going = s.haveState && s.state == 2;
  const bool wasGoing = have_ && last_.haveState && last_.state == 2;
  if (going && !wasGoing) cleared = true;  // every start clears the counters
  // The channel hits get the same verdict as the statistics. This stands outside the test for
  // haveStats because the two arrays can be there independently.
  channels_.add(s, cleared);
  bool sentBack = false;
  if (s.haveStats) {
    for (int i = 0; i < kStatsCount; ++i) {
      uint32_t raw = s.stats[i];
      // A byte counter may move by more than half its range between two
      // readings (above 4 GB/s); its block counter tells a clear instead.
      bool back = cleared;
      // From 3000000000, a rise of 2500000000 bytes leaves the 32-bit counter at 1205032704. The
      // half-range test would take that for a clear, whereas the block counter, which rises far
      // more slowly, has not gone back.
      if (i == kStatBytesSent) back = back || s.stats[kStatBlocksSent] < last_.stats[kStatBlocksSent];
      else if (i == kStatBytesLost) back = back || s.stats[kStatBlocksLost] < last_.stats[kStatBlocksLost];
      else back = back || (raw < counters_[i].last &&
                           static_cast<uint32_t>(raw - counters_[i].last) >= 0x80000000u);
      if (back) {
        counters_[i].reset(raw);
        // Each counter has its own segment, so one that begins again does not spoil the rates of
        // the others.
        ++counterSegment_[i];
      } else {
        counters_[i].advance(raw);
      }
      if (i == kStatBytesSent && back) sentBack = true;
    }
    // segment_ follows the bytes sent alone, since the history points are made from that counter.
    // A new value keeps points of different runs from being subtracted from each other.
    if (sentBack) ++segment_;
    // A run seen going from the start, or started again between readings.
    if (going && (!going_ || sentBack)) {
      // The start is the time of the reading that first showed the run going, so it can be later
      // than the true start by up to the time between two readings.
      runStartMs_ = s.unixMs;
      startSeen_ = seenAny_;  // only serve's very first reading finds a run going
    }
    have_ = true;
  } else {
    have_ = false;  // no counters: the next ones start afresh
  }
  // Without counters a run does not count as going. If they come back while the state is still 2,
  // the test above sees a new start and runStartMs_ is set again.
  going_ = going && s.haveStats;
  seenAny_ = true;
  if (s.pid != 0) lastPid_ = s.pid;
  last_ = s;

  // Ends here without counters: the rates go to 0 and no history point is made. last_ is already
  // set, so the view still shows the rest of this reading.
  if (!s.haveStats) {
    recent_.clear();
    for (double& r : rates_) r = 0;
    return;
  }
  // Every counter's rate: its rise since the oldest reading of the window
  // in which it did not start again.
  Reading now;
  now.unixMs = s.unixMs;
  for (int i = 0; i < kStatsCount; ++i) {
    now.counts[i] = counters_[i].total;
    now.segments[i] = counterSegment_[i];
  }
  // Compared with earlier readings only, so now is added afterwards.
  windowRates(&recent_, now, kStatsCount, rates_);
  recent_.push_back(now);

  // Keeps the history to about one point a step, however often readings come. The 100 ms allow for
  // a reading that arrives a little early, which would otherwise leave a gap of nearly two steps.
  // A new segment gets its point at once.
  if (!points_.empty() && s.unixMs - points_.back().unixMs < kHistoryStepMs - 100 &&
      points_.back().segment == segment_) {
    return;
  }
  Point p{s.unixMs, counters_[kStatBytesSent].total, segment_, 0.0};
  // The points are in order of time, so the first one that passes the test is the oldest, and the
  // search ends there. With none, as for the first point of a segment, the rate stays 0.
  for (const Point& q : points_) {  // the oldest point of this run within the window
    if (q.segment != segment_ || q.unixMs < s.unixMs - kRateWindowMs - 100) continue;
    if (s.unixMs > q.unixMs) {
      // A rise of 5000000 bytes over 2000 ms gives 2500000 bytes per second. The test above keeps
      // out a division by 0 and a clock that was set back.
      p.rate = static_cast<double>(p.bytes - q.bytes) * 1000.0 / static_cast<double>(s.unixMs - q.unixMs);
    }
    break;
  }
  points_.push_back(p);
  while (!points_.empty() && points_.front().unixMs < s.unixMs - kHistoryMs) points_.pop_front();
}

// Makes a copy of what add has gathered, so the result does not change with later readings. Counts
// and rates are filled in only when the last reading had counters; otherwise they keep the initial
// values of a View.
View RunTracker::view() const {
  View v;
  v.sample = last_;
  if (have_) {
    for (int i = 0; i < kStatsCount; ++i) {
      v.counts[i] = counters_[i].total;
      v.rates[i] = rates_[i];
    }
  }
  v.bytesSent = counters_[kStatBytesSent].total;
  v.bytesLost = counters_[kStatBytesLost].total;
  v.haveChannels = channels_.have();
  // The total rate is the sum over all boards and channels, added up from the same rates that are
  // shown one by one.
  for (int i = 0; i < kChannelHitsCount && v.haveChannels; ++i) {
    v.channelCounts[i] = channels_.count(i);
    v.channelRates[i] = channels_.rate(i);
    v.hitsPerSecond += v.channelRates[i];
  }
  v.going = going_;
  v.runStartMs = runStartMs_;
  v.startSeen = startSeen_;
  if (!points_.empty() && points_.back().segment == segment_) v.bytesPerSecond = points_.back().rate;
  // The history keeps points of earlier runs too, until they are older than kHistoryMs. The
  // segment numbers are not passed on, because each rate was already worked out within its own
  // run.
  v.history.reserve(points_.size());
  for (const Point& p : points_) v.history.push_back({p.unixMs, p.rate});
  return v;
}

/* ------------------------------------------------------------------------ */
/* /metrics                                                                  */
/* ------------------------------------------------------------------------ */

namespace {

// A label value of the exposition format: \, " and newline escaped.
std::string labelValue(const std::string& text) {
  // Goes through the text once, character by character, so a backslash added for a quote is not
  // escaped a second time.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Writes the two heading lines of a metric. Call it once per metric, before its samples.
void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// Writes one sample line, such as name{board="1"} 42, or name 42 when labels is empty. The labels
// must come already escaped and joined, since they are copied as they are.
void value(std::string* out, const char* name, const std::string& labels, const std::string& v) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += v;
  *out += '\n';
}

// A rate as a whole number per second (the exposition format takes any
// float; whole numbers read better and a counter's rise is whole).
std::string rateText(double r) { return std::to_string(static_cast<uint64_t>(r < 0 ? 0 : r + 0.5)); }

// A metric with a single sample without labels: heading and value in one call, for whole numbers
// only.
void single(std::string* out, const char* name, const char* type, const char* help, uint64_t v) {
  family(out, name, type, help);
  value(out, name, "", std::to_string(v));
}

}  // namespace

// Builds the whole text of /metrics from one view. The first two metrics are written in any case;
// the others only when their variable was read, so that a missing value is not mistaken for 0.
std::string renderMetrics(const View& v) {
  const Sample& s = v.sample;
  std::string out;
  out.reserve(32768);
  single(&out, "zivida_dacq_up", "gauge",
         "Whether a zivida-dacq runs on the run directory: PID_EXEC names a live process.",
         s.running ? 1 : 0);
  single(&out, "zivida_dacq_store_readable", "gauge",
         "Whether the run directory holds a NetVar store that could be read.",
         s.store == Store::Open ? 1 : 0);
  if (s.haveState) {
    family(&out, "zivida_dacq_run_state", "gauge",
           "DACQ_State: 0 started, 1 ready (set up, reset or stopped), 2 going.");
    value(&out, "zivida_dacq_run_state", "", std::to_string(s.state));
  }
  if (v.going) {
    family(&out, "zivida_dacq_run_start_time_seconds", "gauge",
           "Unix time at which zivida-ctl serve first saw the run going.");
    // Seconds with one decimal made from whole numbers: 12345 ms gives 12.3. The tenth is cut, not
    // rounded, so it cannot reach 10.
    value(&out, "zivida_dacq_run_start_time_seconds", "",
          std::to_string(v.runStartMs / 1000) + "." + std::to_string(v.runStartMs % 1000 / 100));
  }
  if (s.haveRunNumber) {
    family(&out, "zivida_dacq_run_number", "gauge", "DACQ_RunNumber: raised by one at every start.");
    value(&out, "zivida_dacq_run_number", "", std::to_string(s.runNumber));
  }
  if (s.havePaused) {
    // The flag may still be set in the store when no run is going, so it counts only together with
    // going, as in renderStatus.
    single(&out, "zivida_dacq_paused", "gauge", "DACQ_Paused: 1 while the run is paused.",
           v.going && s.paused != 0 ? 1 : 0);
  }
  if (s.haveTxEnable) {
    single(&out, "zivida_dacq_output_enabled", "gauge",
           "DACQ_TxEnable: 1 when the events are sent to the server, 0 when output is disabled.",
           s.txEnable != 0 ? 1 : 0);
  }
  if (s.storeUsed >= 0) {
    family(&out, "zivida_dacq_store_used_ratio", "gauge",
           "Share of the NetVar store in use (variables or data bytes, whichever is fuller).");
    char text[32];
    snprintf(text, sizeof text, "%.4f", s.storeUsed);
    value(&out, "zivida_dacq_store_used_ratio", "", text);
  }
  if (s.haveAlive) {
    single(&out, "zivida_dacq_alive_total", "counter",
           "DACQ_Alive: passes of zivida-dacq's control loop; stands still when the program hangs.",
           s.alive);
  }
  // One sample a shown counter, labelled by its index and name.
  auto perCounter = [&](const char* metric, auto valueOf) {
    // valueOf returns the finished text for an index, so the counts and the rates share one loop
    // and carry the same labels.
    for (int i = 0; i < kStatsCount; ++i) {
      if (!counterShown(v, i)) continue;
      value(&out, metric,
            "index=\"" + std::to_string(i) + "\",name=\"" + labelValue(counterName(i)) + "\"",
            valueOf(i));
    }
  };
  if (s.haveStats) {
    family(&out, "zivida_dacq_stats_total", "counter",
           "DACQ_Stats: every statistics counter by index and name, carried into 64 bits "
           "across wraps.");
    perCounter("zivida_dacq_stats_total", [&](int i) { return std::to_string(v.counts[i]); });
    family(&out, "zivida_dacq_stats_per_second", "gauge",
           "The rise of every statistics counter per second over the last seconds of serve's "
           "readings (from the 64-bit counts: never negative).");
    perCounter("zivida_dacq_stats_per_second", [&](int i) { return rateText(v.rates[i]); });
  }
  renderChannelMetrics(v, &out);
  // Everything below comes from the statistics array. The channel metrics stand above this exit
  // because they have an array of their own.
  if (!s.haveStats) return out;
  single(&out, "zivida_dacq_output_blocks_total", "counter",
         "Output blocks sent (counter 4).", s.stats[kStatBlocksSent]);
  single(&out, "zivida_dacq_output_bytes_total", "counter",
         "Bytes of the output blocks sent (counter 5 carried into 64 bits).", v.bytesSent);
  family(&out, "zivida_dacq_board_output_blocks_total", "counter",
         "Output blocks sent for each board (counters 64 to 120).");
  // Boards are numbered from 1. Each gets a line even at 0, unlike the counters by index, so the
  // set of lines stays the same through a run.
  for (int b = 1; b <= kBoardCount; ++b) {
    value(&out, "zivida_dacq_board_output_blocks_total", "board=\"" + std::to_string(b) + "\"",
          std::to_string(s.stats[statBlocksSentIndex(b)]));
  }
  single(&out, "zivida_dacq_transfer_failures_total", "counter",
         "Transfers that returned a failure, one per destination and block (counter 14).",
         s.stats[kStatTransferFailures]);
  single(&out, "zivida_dacq_lost_blocks_total", "counter",
         "Output blocks that no enabled destination accepted (counter 42).",
         s.stats[kStatBlocksLost]);
  single(&out, "zivida_dacq_lost_bytes_total", "counter",
         "Bytes of the output blocks lost (counter 43 carried into 64 bits).", v.bytesLost);
  single(&out, "zivida_dacq_connect_failures_total", "counter",
         "Connection attempts to a transport-stream server that failed (counter 44).",
         s.stats[kStatConnectFailures]);
  single(&out, "zivida_dacq_transfer_timeouts_total", "counter",
         "Connects, sends or replies of the transfer past their deadline (counter 45).",
         s.stats[kStatTransferTimeouts]);
  return out;
}

/* ------------------------------------------------------------------------ */
/* JSON answers                                                              */
/* ------------------------------------------------------------------------ */

std::string renderStatus(const View& v, const std::string& home, bool control) {
  // Builds the status from one view. A value that was not read is given as null and its key kept,
  // so that a client can tell an unknown value from 0.
  const Sample& s = v.sample;
  using nlohmann::json;
  json j;
  j["home"] = home;
  j["control"] = control;
  j["sampled_at"] = static_cast<double>(s.unixMs) / 1000.0;
  j["store"] = s.store == Store::Open ? "open" : s.store == Store::Refused ? "refused" : "missing";
  j["running"] = s.running;
  j["pid"] = s.pid > 0 ? json(s.pid) : json(nullptr);
  j["run_state"] = s.haveState ? json(s.state) : json(nullptr);
  // The order decides: a state that was not read comes first, then a pause, which counts only
  // during a run, and only then the name of the state.
  j["run_state_text"] = !s.haveState ? "DACQ_State not set"
                        : v.going && s.havePaused && s.paused != 0 ? "paused"
                                                                   : ctl_internal::stateName(s.state);
  j["alive"] = s.haveAlive ? json(s.alive) : json(nullptr);  // unsigned
  j["run_number"] = s.haveRunNumber ? json(s.runNumber) : json(nullptr);
  j["paused"] = v.going && s.havePaused && s.paused != 0;
  json alerts = json::array();
  // RunTracker::view does not fill in the alerts; they have to be put into the view before this
  // call to be shown.
  for (const Alert& a : v.alerts) alerts.push_back({{"level", alertLevelName(a.level)}, {"text", a.text}});
  j["alerts"] = alerts;
  j["going"] = v.going;
  if (v.going) {
    j["run_started"] = static_cast<double>(v.runStartMs) / 1000.0;
    // Measured up to the time of the reading and not to the time of the answer, so it agrees with
    // sampled_at.
    j["run_seconds"] = static_cast<double>(s.unixMs - v.runStartMs) / 1000.0;
    j["start_seen"] = v.startSeen;
  } else {
    j["run_started"] = nullptr;
    j["run_seconds"] = nullptr;
    j["start_seen"] = false;
  }
  j["output_bytes"] = v.bytesSent;
  j["output_bytes_per_second"] = v.bytesPerSecond;
  j["hits_per_second"] = v.haveChannels ? nlohmann::json(std::round(v.hitsPerSecond * 10) / 10)
                                        : nlohmann::json(nullptr);
  json counters = json::array();
  if (s.haveStats) {
    for (int i = 0; i < kStatsCount; ++i) {
      if (!counterShown(v, i)) continue;
      json c;
      c["index"] = i;
      c["name"] = counterName(i);
      // An empty meaning falls back to the name, so the field always holds some text.
      const char* meaning = ctlCounterMeaning(i);
      c["meaning"] = meaning[0] ? meaning : counterName(i);  // precisely, for the page's hover
      c["count"] = v.counts[i];
      // Rounded to a whole number by adding a half before the cut: 2.5 becomes 3 and 2.4 becomes
      // 2.
      c["rate"] = static_cast<uint64_t>(v.rates[i] + 0.5);
      counters.push_back(c);
    }
  }
  j["counters"] = counters;
  return dumpJson(j);
}

std::string renderHistory(const View& v) {
  nlohmann::json points = nlohmann::json::array();
  // Each point becomes a pair of the time in seconds and the rate, oldest first, in the order in
  // which RunTracker keeps them.
  for (const RatePoint& p : v.history) {
    points.push_back({static_cast<double>(p.unixMs) / 1000.0, p.bytesPerSecond});
  }
  nlohmann::json j;
  j["sampled_at"] = static_cast<double>(v.sample.unixMs) / 1000.0;
  // A whole-number division: a step that is not a multiple of 1000 ms would lose its fraction
  // here.
  j["step_seconds"] = kHistoryStepMs / 1000;
  j["output_bytes_per_second"] = points;
  return dumpJson(j);
}

/* ------------------------------------------------------------------------ */
/* Spectra                                                                   */
/* ------------------------------------------------------------------------ */

std::string parseCellQuery(const std::multimap<std::string, std::string>& params,
                           uint64_t cells, CellQuery* q) {
  // Reads first, last and rebin into *q and returns an empty text, or the reason for refusing
  // them. q may be partly filled after a refusal, so it is to be used only when the text is empty.
  // The pointers lead into params, which outlives them.
  const std::string* texts[3] = {nullptr, nullptr, nullptr};
  static const char* const kKeys[3] = {"first", "last", "rebin"};
  for (const auto& [key, text] : params) {
    int k = 0;
    while (k < 3 && key != kKeys[k]) ++k;
    if (k == 3) {
      return "unknown parameter '" + ctl_internal::escapeText(key.substr(0, 40).c_str()) +
             "': first, last and rebin are known";
    }
    // A multimap can hold the same key twice; this is refused rather than one value being picked
    // silently.
    if (texts[k] != nullptr) return std::string("parameter ") + kKeys[k] + " given twice";
    texts[k] = &text;
  }
  // Has to come before the bounds are formed: with 0 cells, cells - 1 would wrap to the largest
  // 64-bit number.
  if (cells == 0) return "the spectrum holds no whole 32-bit cell";
  // Each number within what this spectrum allows, said with the bound.
  auto number = [&](int k, uint64_t lo, uint64_t hi, uint64_t dflt, uint64_t* out) -> std::string {
    *out = dflt;
    // A parameter that was not given keeps the default set just before.
    if (texts[k] == nullptr) return "";
    std::string shown = texts[k]->substr(0, 40);
    if (parseUnsigned(*texts[k], lo, hi, out)) return "";
    return std::string(kKeys[k]) + ": " +
           numberErrorUnsigned(ctl_internal::escapeText(shown.c_str(), false), lo, hi) +
           (k == 2 ? " (the cells asked for)" : " (the spectrum's cells)");
  };
  // Checked in turn, because each step needs the one before: the first error ends the checks, and
  // the bound for rebin exists only once first and last are known to be in order. Without
  // parameters the range is the whole spectrum.
  std::string why = number(0, 0, cells - 1, 0, &q->first);
  if (why.empty()) why = number(1, 0, cells - 1, cells - 1, &q->last);
  if (!why.empty()) return why;
  char buf[200];
  if (q->first > q->last) {
    snprintf(buf, sizeof buf, "first %" PRIu64 " is above last %" PRIu64, q->first, q->last);
    return buf;
  }
  uint64_t n = q->last - q->first + 1;
  why = number(2, 1, n, 1, &q->rebin);
  if (!why.empty()) return why;
  // Limits the cells read from the file, whatever the rebin; the test further down limits the size
  // of the answer.
  if (n > kMaxCellsRead) {
    snprintf(buf, sizeof buf, "%" PRIu64 " cells asked for; at most %" PRIu64 " in one request",
             n, kMaxCellsRead);
    return buf;
  }
  // Rounded up, since the last bin may be only partly filled: 10 cells with rebin 4 give 9 / 4 + 1
  // = 3 bins. readBins sizes its result by the same formula.
  uint64_t bins = (n - 1) / q->rebin + 1;  // rebin <= n: no overflow
  if (bins > static_cast<uint64_t>(kMaxBins)) {
    // The rebin suggested is n / kMaxBins rounded up, the smallest that fits: one cell more than
    // kMaxBins gives 2.
    snprintf(buf, sizeof buf,
             "%" PRIu64 " bins asked for; at most %d in one answer: give rebin %" PRIu64 " or more",
             bins, kMaxBins, (n + kMaxBins - 1) / kMaxBins);
    return buf;
  }
  return "";
}

bool validSpectrumName(const std::string& name) {
  // A string may hold a NUL, but c_str() would end there, so only the part before it would be
  // checked. Such a name is refused first.
  return name.find('\0') == std::string::npos && sasValidName(name.c_str());
}

SpectrumFile::~SpectrumFile() {
  // The object owns its descriptor, which is closed here even when open refused the file after
  // opening it.
  if (fd_ >= 0) close(fd_);
}

namespace {

// The spectra folder of home, reached without following a link; -1 with
// errno when it cannot be.
int openSpectraDir(const std::string& home) {
  // O_NOFOLLOW covers only the last part of a path. The folder is therefore opened in two steps,
  // the second relative to the first, so that neither home itself nor spectra may be a link.
  int homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homeFd < 0) return -1;
  int dir = openat(homeFd, "spectra", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // close may change errno, and the caller tells a missing folder from a refused one by it.
  int e = errno;
  close(homeFd);
  errno = e;
  return dir;
}

}  // namespace

SpectrumOpen SpectrumFile::open(const std::string& home, const std::string& name) {
  // Meant for one call per object, since fd_ is set without closing an earlier one. The name is
  // checked before it is used as a file name; a bad one is answered like a file that is not there.
  if (!validSpectrumName(name)) return SpectrumOpen::Missing;
  int dir = openSpectraDir(home);
  // Only a folder that does not exist counts as missing. Any other error, such as a link in its
  // place, gives NotPlain.
  if (dir < 0) return errno == ENOENT ? SpectrumOpen::Missing : SpectrumOpen::NotPlain;
  // O_NONBLOCK: a FIFO planted as a spectrum must not hold the request.
  fd_ = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Kept before close can change it. ELOOP is what O_NOFOLLOW gives when the name itself is a
  // link.
  int e = errno;
  close(dir);
  if (fd_ < 0) return e == ENOENT ? SpectrumOpen::Missing : e == ELOOP ? SpectrumOpen::NotPlain
                                                                       : SpectrumOpen::Failed;
  struct stat st;
  if (fstat(fd_, &st) != 0) return SpectrumOpen::Failed;
  // Tested on the open descriptor and not on the path, so the file checked is the one that is
  // read. A file with a second hard link is refused, because it also belongs to some other name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return SpectrumOpen::NotPlain;
  // Whole 32-bit cells only: 10 bytes make 2 cells, and the last 2 bytes are not used.
  cells_ = static_cast<uint64_t>(st.st_size) / 4;
  return SpectrumOpen::Ok;
}

bool SpectrumFile::readBins(const CellQuery& q, std::vector<uint64_t>* bins) const {
  // Repeats the bounds for callers that did not come through parseCellQuery; a rebin of 0 would be
  // divided by just below.
  if (q.first > q.last || q.rebin == 0 || q.last >= cells_) return false;
  bins->assign((q.last - q.first) / q.rebin + 1, 0);
  constexpr size_t kChunkCells = 16384;
  std::vector<uint8_t> chunk(kChunkCells * 4);
  for (uint64_t at = q.first; at <= q.last;) {
    // At most 16384 cells at a time, so the buffer stays at 64 KiB however large the range is.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkCells, q.last - at + 1));
    // pread takes the offset with each call and leaves the file position alone, so the method can
    // be const and a repeat after EINTR reads the same place.
    ssize_t got = pread(fd_, chunk.data(), want * 4, static_cast<off_t>(at * 4));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t whole = static_cast<size_t>(got) / 4;
    // The bin is counted from first, not from cell 0: with first 10 and rebin 4, cell 14 goes to
    // bin 1. The bins have 64 bits, so adding up many full 32-bit cells does not overflow.
    for (size_t k = 0; k < whole; ++k) (*bins)[(at + k - q.first) / q.rebin] += getLE32(&chunk[4 * k]);
    if (whole < want) break;  // cut short while read: the rest reads as 0
    at += want;
  }
  return true;
}

std::string renderSpectrumList(const std::string& home) {
  std::vector<std::string> names;
  int dir = openSpectraDir(home);
  // fdopendir takes over the descriptor, and closedir closes it; only when it fails must dir be
  // closed here. A folder that cannot be opened gives an empty list.
  if (DIR* d = dir >= 0 ? fdopendir(dir) : nullptr) {
    while (struct dirent* e = readdir(d)) {
      if (validSpectrumName(e->d_name)) names.push_back(e->d_name);
    }
    closedir(d);
  } else if (dir >= 0) {
    close(dir);
  }
  // readdir returns names in no fixed order; sorting gives the same list for the same files.
  std::sort(names.begin(), names.end());
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& name : names) {
    SpectrumFile f;
    // Opening each file applies the same tests as a later request for it, so what is not a plain
    // spectrum, or has vanished since the folder was read, is left out.
    if (f.open(home, name) != SpectrumOpen::Ok) continue;
    list.push_back({{"name", name}, {"cells", f.cells()}});
  }
  nlohmann::json j;
  j["spectra"] = list;
  return dumpJson(j);
}

std::string renderSpectrum(const std::string& name, uint64_t cells, const CellQuery& q,
                           const std::vector<uint64_t>& bins) {
  nlohmann::json j;
  j["name"] = name;
  j["cells"] = cells;
  j["first"] = q.first;
  j["last"] = q.last;
  j["rebin"] = q.rebin;
  // The sum covers only the cells asked for, not the whole spectrum, and does not depend on rebin.
  uint64_t sum = 0;
  for (uint64_t b : bins) sum += b;
  j["sum"] = sum;
  j["counts"] = bins;
  return dumpJson(j);
}

}  // namespace serve
