// tools/ctl/serve.h: the parts of "zivida-ctl serve" that do not touch the
// network: what one reading of the run directory holds, how readings become
// a view of the run (64-bit counts, rates, run starts, the byte-rate
// history), the texts the server answers with, the reading of spectrum
// cells, and what --control does (its token, actions, settings, NetVars).
//
// serve.cpp owns the sampler thread and the HTTP server (serve_http.h). The
// reads go through StoreReader and SpectrumFile, which never create or
// write anything in the run directory; only --control writes there: its
// token file, and what the actions, settings and NetVars it is asked for
// write, through zivida-ctl's own commands. Not an interface of zivida-ctl:
// only tools/ctl/serve*.cpp, the serve tests and the serve fuzz target
// include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tools/ctl/alerts.h"

namespace serve {

// DACQ_Stats and DACQ_Rates hold kStatsCount elements (protocol/protocol.h).
constexpr int64_t kHistoryMs = 600000;    // the byte-rate history: 10 minutes
constexpr int64_t kHistoryStepMs = 1000;  // one history point per second
constexpr int64_t kRateWindowMs = 3000;   // a rate spans the last 3 seconds
constexpr int kMaxBins = 65536;           // cells (or bins) in one answer
constexpr uint64_t kMaxCellsRead = 1u << 24;  // cells one request may read

/* ------------------------------------------------------------------------ */
/* One reading of the run directory                                          */
/* ------------------------------------------------------------------------ */

enum class Store { Missing, Refused, Open };

struct Sample {
  int64_t unixMs = 0;          // wall-clock time of the reading
  Store store = Store::Missing;
  uint64_t storeGeneration = 0;  // raised by the sampler at every (re)open
  bool running = false;        // PID_EXEC names a live process
  int32_t pid = 0;             // PID_EXEC (0 when not set)
  bool haveState = false;      // DACQ_State exists
  int32_t state = 0;
  bool haveAlive = false;      // DACQ_Alive exists
  uint32_t alive = 0;          // DACQ_Alive: a pass count, so unsigned (it wraps after 2^32)
  bool haveRunNumber = false;  // DACQ_RunNumber exists
  int32_t runNumber = 0;
  bool havePaused = false;     // DACQ_Paused exists
  int32_t paused = 0;          // DACQ_Paused: 1 while the run is paused
  bool haveTxEnable = false;   // DACQ_TxEnable exists
  int32_t txEnable = 0;        // DACQ_TxEnable: 0 sends nothing
  double storeUsed = -1;       // share of the NetVar store in use (entries or bytes); -1: unknown
  bool haveStats = false;      // DACQ_Stats exists
  uint32_t stats[kStatsCount] = {};  // DACQ_Stats as unsigned 32-bit counts
  bool haveChannelHits = false;      // DACQ_ChannelHits exists
  uint32_t channelHits[kChannelHitsCount] = {};  // by channelHitsIndex, unsigned 32-bit
};

// Keeps the NetVar store of the current run directory open across readings:
// opens it once it exists, re-opens it when the file is replaced (a new run
// directory, a new store), forgets it when it goes away. Never creates the
// directory, the store or any variable. One thread only.
//
// A reading that would map or unmap the store (a first open, a replaced or
// shrunk store, one gone) is done only when exclusive is true: otherwise it
// returns with *needExclusive set, so the caller can take its lock
// exclusively (other threads use the mapping meanwhile) and read again.
class StoreReader {
 public:
  // One reading; the wall-clock time is nowUnixMs.
  Sample read(int64_t nowUnixMs, bool exclusive = true, bool* needExclusive = nullptr);

 private:
  bool open_ = false;          // the store is mapped
  bool refusedSame_ = false;   // the file below was refused; not retried until it changes
  uint64_t dev_ = 0, ino_ = 0; // identity of the mapped (or refused) file
  int64_t size_ = 0;           // its size when opened: a store cut short is let go
  int64_t ctimeNs_ = 0;        // its change time, to retry a refused file that changed
  uint64_t generation_ = 0;
};

/* ------------------------------------------------------------------------ */
/* The view of a run                                                         */
/* ------------------------------------------------------------------------ */

// A 32-bit counter of bytes carried into 64 bits: each reading adds the step
// from the last one modulo 2^32. A wrap is therefore counted as long as
// readings come more often than the counter takes to wrap (at 1 GB/s about
// 4 s; the sampler reads every 500 ms).
struct WrapCounter {
  uint64_t total = 0;
  uint32_t last = 0;
  void reset(uint32_t raw) { total = raw; last = raw; }
  void advance(uint32_t raw) { total += static_cast<uint32_t>(raw - last); last = raw; }
};

struct RatePoint {
  int64_t unixMs;
  double bytesPerSecond;
};

// The rates of n counters from readings (unixMs, counts[], segments[]):
// each counter's rise since the oldest reading of the last kRateWindowMs in
// which it did not start again. Drops the readings outside the window
// first; now is not yet in recent.
template <typename Reading>
void windowRates(std::deque<Reading>* recent, const Reading& now, int n, double* rates) {
  while (!recent->empty() && (recent->front().unixMs < now.unixMs - kRateWindowMs - 100 ||
                              recent->front().unixMs > now.unixMs)) {
    recent->pop_front();
  }
  for (int i = 0; i < n; ++i) {
    rates[i] = 0;
    for (const Reading& r : *recent) {
      if (r.segments[i] != now.segments[i] || r.unixMs >= now.unixMs) continue;
      rates[i] = static_cast<double>(now.counts[i] - r.counts[i]) * 1000.0 /
                 static_cast<double>(now.unixMs - r.unixMs);
      break;
    }
  }
}

// The hits of each board and channel carried into 64 bits, and their rates
// over the last kRateWindowMs of readings. All start again when the run's
// counters do (cleared), one alone when it goes back (clear-stats).
class ChannelTracker {
 public:
  void add(const Sample& s, bool cleared);
  bool have() const { return have_; }
  uint64_t count(int index) const { return counters_[index].total; }
  double rate(int index) const { return rates_[index]; }

 private:
  struct Reading {
    int64_t unixMs;
    uint64_t counts[kChannelHitsCount];
    uint64_t segments[kChannelHitsCount];
  };
  bool have_ = false;
  WrapCounter counters_[kChannelHitsCount];
  uint64_t segments_[kChannelHitsCount] = {};
  double rates_[kChannelHitsCount] = {};
  std::deque<Reading> recent_;
};

// What the server shows: the last reading and what was learnt across
// readings.
struct View {
  Sample sample;
  uint64_t counts[kStatsCount] = {};  // every counter carried into 64 bits
  double rates[kStatsCount] = {};     // per second over the last seconds; never negative
  uint64_t bytesSent = 0;      // counter 5 as 64 bits
  uint64_t bytesLost = 0;      // counter 43 as 64 bits
  double bytesPerSecond = 0;   // output bytes per second over the last seconds
  bool going = false;          // DACQ_State is 2
  int64_t runStartMs = 0;      // when the run was first seen going
  bool startSeen = false;      // the start itself was seen (not going at the first reading)
  std::vector<RatePoint> history;  // one point a second, oldest first
  std::vector<Alert> alerts;   // of the last reading (tools/ctl/alerts.h), errors first
  bool haveChannels = false;   // DACQ_ChannelHits was read
  uint64_t channelCounts[kChannelHitsCount] = {};  // by channelHitsIndex, 64 bits
  double channelRates[kChannelHitsCount] = {};     // hits per second
  double hitsPerSecond = 0;    // of every board and channel
};

// Turns readings into views. Every counter is carried into 64 bits; all
// start again from their 32-bit value when the counters were cleared: a new
// store, a new zivida-dacq, a start (DACQ_State turning 2); one counter
// alone when it goes back by at most half its range between readings
// (clear-stats; a wrap at under 2^31 a reading moves it forward), except
// the byte counters 5 and 43, which start again when their block counter
// (4, 42) goes back (bytes may rise by more than 2^31 between readings). Rates are the rise of the 64-bit counts over the last
// kRateWindowMs of readings, so never negative, wraps or not.
class RunTracker {
 public:
  void add(const Sample& s);
  View view() const;

 private:
  struct Point {
    int64_t unixMs;
    uint64_t bytes;
    uint64_t segment;  // raised at every clear: rates never span one
    double rate;       // bytes per second over the window before it
  };
  struct Reading {     // the 64-bit counts of one reading, for the rates
    int64_t unixMs;
    uint64_t segments[kStatsCount];
    uint64_t counts[kStatsCount];
  };
  bool have_ = false;     // the last reading had DACQ_Stats
  bool seenAny_ = false;  // a reading was taken before this one
  int32_t lastPid_ = 0;   // the last PID_EXEC other than 0
  Sample last_;
  WrapCounter counters_[kStatsCount];
  uint64_t counterSegment_[kStatsCount] = {};  // raised when that counter starts again
  std::deque<Reading> recent_;                 // the readings of the rate window
  double rates_[kStatsCount] = {};
  uint64_t segment_ = 0;
  bool going_ = false, startSeen_ = false;
  int64_t runStartMs_ = 0;
  std::deque<Point> points_;   // one a second, the history and its window
  ChannelTracker channels_;
};

// /metrics: the text exposition format (version 0.0.4).
std::string renderMetrics(const View& v);
// /api/status, /api/history: JSON.
// control: serve takes actions (--control).
std::string renderStatus(const View& v, const std::string& home, bool control = false);
std::string renderHistory(const View& v);

/* ------------------------------------------------------------------------ */
/* Spectra                                                                   */
/* ------------------------------------------------------------------------ */

// The cells asked for: first to last (inclusive), summed rebin at a time
// (the last bin may hold fewer cells). first and last lie within the
// spectrum, rebin from 1 to the cells asked for.
struct CellQuery {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t rebin = 1;
};

// Reads "first", "last" and "rebin" of a query (each optional: the whole
// spectrum, one cell a bin) against a spectrum of cells cells, each with
// the shared number reader and within its bounds. Returns "" and fills *q,
// or the reason the query is refused, naming the bound.
std::string parseCellQuery(const std::multimap<std::string, std::string>& params,
                           uint64_t cells, CellQuery* q);

// Outcome of opening one spectrum.
enum class SpectrumOpen { Ok, Missing, NotPlain, Failed };

// A spectrum name as the spectrum service accepts it, with no NUL inside.
bool validSpectrumName(const std::string& name);

// One spectrum of the run directory home, opened read-only without
// following a link at the run directory, its spectra folder or the file,
// and refused unless it is a regular file with one link (a planted link,
// FIFO or directory is never read). Its cells are read with pread, never
// mapped, so a spectrum cut short while it is read gives zeros, not a fault.
// The HTTP workers use this, never the process's run-directory state of
// platform/platform.h, which the sampler resets when the directory is
// replaced.
class SpectrumFile {
 public:
  SpectrumFile() = default;
  ~SpectrumFile();
  SpectrumFile(const SpectrumFile&) = delete;
  SpectrumFile& operator=(const SpectrumFile&) = delete;

  SpectrumOpen open(const std::string& home, const std::string& name);
  uint64_t cells() const { return cells_; }  // whole 32-bit cells in the file
  // The cells of q summed into bins. False when the file cannot be read.
  bool readBins(const CellQuery& q, std::vector<uint64_t>* bins) const;

 private:
  int fd_ = -1;
  uint64_t cells_ = 0;
};

// /api/spectra and /api/spectra/NAME: JSON.
std::string renderSpectrumList(const std::string& home);
std::string renderSpectrum(const std::string& name, uint64_t cells, const CellQuery& q,
                           const std::vector<uint64_t>& bins);

/* ------------------------------------------------------------------------ */
/* Control (serve --control): serve_control.cpp                              */
/* ------------------------------------------------------------------------ */

constexpr const char* kTokenFile = "serve.token";  // in the run directory
constexpr size_t kTokenBytes = 32;                  // 256 bits from the kernel's generator

// An answer of the control API: the HTTP status and the JSON body
// {"ok": bool, "message": text, ...}.
struct ControlAnswer {
  int status;
  std::string body;
};

// A fresh token: kTokenBytes from getrandom, in hexadecimal. False when the
// kernel gives none.
bool makeToken(std::string* token);
// True when given is the token; takes the same time whatever given holds.
bool tokenMatches(const std::string& given, const std::string& token);
// Writes the token to <run dir>/serve.token (mode 0600, 0660 in a group
// run directory: exactly who may drive the run through the directory) by a
// new file renamed over the name, so a planted link is replaced, not
// followed. *inode names it for removeTokenFile. False and *why otherwise.
bool writeTokenFile(const std::string& token, uint64_t* inode, std::string* why);
// Removes serve.token when it is still the file written.
void removeTokenFile(uint64_t inode);

// The action commands of zivida-ctl, with the run states each works in
// (from the protocol's action rows), for the page: {"actions": [...]}.
std::string renderActions();
// POST /api/actions/NAME: runs zivida-ctl's action command NAME with the
// argument of the JSON body, through zivida-ctl's own action code (client
// lock, pending check, outcome). 200 done, 409 refused in this run state,
// 422 bad parameter, 500 failed, 503 no zivida-dacq, 504 no answer in time,
// 404 no such action. cancel ends its waits (serve ending).
ControlAnswer runAction(const std::string& name, const std::string& body, double timeoutS,
                        const std::atomic<bool>* cancel);
// GET /api/settings: every setting with value, kind, range and description.
std::string renderSettings();
// PUT /api/settings: a settings-file text, all or none (400 naming the
// line); 409 while a run goes.
ControlAnswer applySettings(const std::string& text, bool going);
// GET and PUT /api/vars/NAME ({"value": ...}), as zivida-ctl get and set.
ControlAnswer getVar(const std::string& name);
ControlAnswer putVar(const std::string& name, const std::string& body);

/* ------------------------------------------------------------------------ */
/* Physics: channels, regions, traces (serve_physics.cpp)                    */
/* ------------------------------------------------------------------------ */

// /api/channels: the hits and hits per second of each board and channel,
// the boards with hits (or all with all), each channel marked "silent"
// when its board has hits and it has none in the rate window, "dead" when
// it has never had one while its board has.
std::string renderChannels(const View& v);
// The /metrics lines of the channels: zivida_channel_hits_total{board,channel}
// (64-bit) and zivida_channel_hits_per_second, for boards with hits.
void renderChannelMetrics(const View& v, std::string* out);
// GET /api/spectra/NAME/region?first=A&last=B of spectrum file (opened):
// the figures of tools/ctl/region.h with the calibration kept beside it.
// The HTTP status and the body.
ControlAnswer answerRegion(const std::string& home, const std::string& name,
                           const std::multimap<std::string, std::string>& query);
// GET /api/traces/B/C: the last trace of board B channel C from the run
// directory's waveforms file.
ControlAnswer answerTrace(const std::string& home, const std::string& board,
                          const std::string& channel);
// GET /api/spectra.h5: every spectrum in one HDF5 file (tools/ctl/h5export.h),
// written to a private temporary folder and read back into *bytes.
ControlAnswer exportSpectra(const std::string& home, int64_t runNumber, std::string* bytes);
// POST /api/spectra (serve --control), JSON {"board", "channel", "trailer"
// (1 or 2), "cells", "shift", "name", "calibration": "OFFSET:GAIN"}: the
// same as zivida-ctl spectrum add with those options (it creates the
// spectrum, defines it through define-spectrum and keeps its definition,
// source and calibration beside it). 200 with its "name", 422 a bad
// option, 409 refused by the program, 503 no program, 504 no answer.
ControlAnswer addChannelSpectrum(const std::string& body, double timeoutS,
                                 const std::atomic<bool>* cancel);
// GET /api/spectra/NAME/info: what is kept beside the spectrum (calibration,
// definition, source), for the page's axes.
ControlAnswer answerSpectrumInfo(const std::string& home, const std::string& name);

}  // namespace serve
