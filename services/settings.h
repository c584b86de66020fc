// services/settings.h: the program's own view of its NetVars.
//
// zivida-dacq uses a NetVar in one of three ways. A copy is read into a
// value of the program's own at the moments its users name (start-up,
// set-up, every start, an action); later changes by the run control take
// effect only when it is read again. A live NetVar is read through its
// address at every use, so a change by the run control takes effect at
// once. The rest are the program's own: it writes them for the run control
// (its pid and identification, the action reply, counters, rates).
//
// gSettings is the run control's record of the copies start-up reads;
// gLive (services/livevars.h) holds the addresses of the live variables.
// Every NetVar the program uses is one row of kNetVars below: start-up
// creates and reads them by walking it, zivida-ctl saves and loads its
// settings from it, and unit tests reset gSettings and gLive by it
// (settingsUseLocalCells) to run without a NetVar store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol.h"
#include "services/livevars.h"
#include "services/services.h"

// TS_Server / EB_Server copies: 79 characters and the NUL, what a transfer
// channel keeps. A longer name is refused with a message, never cut (a cut
// name can name another host).
constexpr int kServerNameSize = 80;

// The run control's record of the copies start-up reads (TS_Server and
// TS_Port also at USR2 3). The subsystems own the copies they use behind
// their own headers; the run control hands each its values when it has
// read them (readout's format and group words, transfer's channel
// settings, output's buffer layout, boardcontrol's heartbeat period), and
// the subsystems read the NetVars read later (set-up, every start, USR2 16)
// themselves. Only the run control (and the reset below) writes it.
struct Settings {
  std::atomic<int32_t> tsPort;              // 0 made 10305
  std::atomic<int32_t> ebPort;
  std::atomic<int32_t> outputBufferSize;    // bytes, after the size rule
  std::atomic<int32_t> formatOption;        // 3 or 4
  std::atomic<int32_t> xferOption;          // after its default
  std::atomic<int32_t> ebTransferMode;      // derived from EBXfer_Option
  std::atomic<int32_t> useGroup;
  std::atomic<int32_t> useReadOutThreads;
  std::atomic<int32_t> pushEnable;
  std::atomic<int32_t> xferPriority;
  std::atomic<int32_t> xferOverlap;
  std::atomic<int32_t> xferConnectTimeoutMs;
  std::atomic<int32_t> xferSendTimeoutMs;
  std::atomic<int32_t> xferReplyTimeoutMs;
  std::atomic<int32_t> dataOption;

  // TS_Server and EB_Server: read by the main thread when it starts the
  // acquisition threads, which receive the text as an argument.
  char tsServer[kServerNameSize];
  char ebServer[kServerNameSize];
};

extern Settings gSettings;

/* ------------------------------------------------------------------------ */
/* The NetVar table                                                          */
/* ------------------------------------------------------------------------ */

// How the program uses a NetVar.
enum class NetUse : uint8_t {
  Copy,  // read into gSettings, or (no place) by the subsystem that owns the copy
  Live,  // used through its address in gLive
  Own,   // written by the program for the run control
};

// When the program first creates and reads it. Start-up walks the rows of
// its two stages in table order, which is the order the run control sees
// the variables appear in the store.
enum class NetStage : uint8_t {
  Early,  // start-up, before it derives the transfer mode and the output
          // buffer from the copies of this stage
  Late,   // start-up, after that derivation
  Later,  // not at start-up: set-up, a start, an action or a thread
};

// What the program does with it when it reads it (reading creates a
// missing variable with 0 or ""). value is the row's value.
enum class NetRule : uint8_t {
  Read,                  // read only
  Put,                   // read, then value written (through the address)
  Count,                 // read, then 1 added
  ZeroToDefault,         // read; a 0 is replaced by value and written back
  ZeroToDefaultInCopy,   // read; a 0 becomes value in the copy, the variable keeps it
                         // (a Later row: by its subsystem, which keeps the same value)
  NonPositiveToDefault,  // read; 0 or less is replaced by value and written back
  Create,                // written with value, not read (a block: value bytes)
  Pid,                   // written with the process id, not read
  Ident,                 // read, then the program's identification text written
};

// Where a row's copy or live address goes: one member, that of the row's
// use and kind, or none.
struct NetPlace {
  std::atomic<int32_t> Settings::*copyInt = nullptr;
  char (Settings::*copyText)[kServerNameSize] = nullptr;
  int* LiveVars::*liveInt = nullptr;
  char* LiveVars::*liveText = nullptr;
  int* (LiveVars::*liveArray)[kNetArrayLength] = nullptr;

  constexpr NetPlace() = default;
  constexpr NetPlace(std::atomic<int32_t> Settings::*m) : copyInt(m) {}
  constexpr NetPlace(char (Settings::*m)[kServerNameSize]) : copyText(m) {}
  constexpr NetPlace(int* LiveVars::*m) : liveInt(m) {}
  constexpr NetPlace(char* LiveVars::*m) : liveText(m) {}
  constexpr NetPlace(int* (LiveVars::*m)[kNetArrayLength]) : liveArray(m) {}
};

// The values an int setting may take: lo to hi, or, when count is not 0,
// only the count values of oneOf. zivida-ctl's set, settings load and every
// other writer refuse a value outside it; guarded: the program itself also
// refuses it where it reads the setting (start-up, every start) and uses
// the row's default instead, because such a value can wedge the program or
// send data where it must not go. The other rows keep the program's own
// reading of any value (a flag is on when not 0).
struct NetRange {
  int32_t lo = INT32_MIN;
  int32_t hi = INT32_MAX;
  std::array<int32_t, 4> oneOf{};
  int count = 0;
  bool guarded = false;

  constexpr bool holds(int32_t v) const {
    if (count == 0) return v >= lo && v <= hi;
    for (int i = 0; i < count; ++i)
      if (oneOf[i] == v) return true;
    return false;
  }
  constexpr bool bounded() const { return count > 0 || lo != INT32_MIN || hi != INT32_MAX; }
};
constexpr NetRange between(int32_t lo, int32_t hi) { return NetRange{lo, hi}; }
constexpr NetRange guardedBetween(int32_t lo, int32_t hi) {
  NetRange r{lo, hi};
  r.guarded = true;
  return r;
}
constexpr NetRange oneOf(int32_t a, int32_t b, int32_t c) {
  NetRange r;
  r.oneOf = {a, b, c, 0};
  r.count = 3;
  return r;
}
constexpr NetRange kAnyInt{};
constexpr NetRange kFlag = between(0, 1);

struct NetVarRow {
  const char* name;
  NetKind kind;
  NetUse use;
  NetStage stage;
  NetRule rule;
  int32_t value;   // of the rule: the default, the value written, the block's bytes
  NetPlace place;
  // A setting: the run control sets it and the program takes it as
  // configuration; zivida-ctl settings save/load and the run record beside
  // a raw data file carry it. what is one line for the reader of a
  // settings file; null: not a setting.
  const char* what = nullptr;
  NetRange range{};   // an int setting: the values it may take
  int maxLength = 0;  // a string setting: the longest text the program takes

  constexpr bool isSetting() const { return what != nullptr; }
};

// Bounds of the settings that have no natural limit of their own, chosen so
// that no value can hold a thread or a stop for long: a transfer deadline
// of at most 60 s, board ticks up to a million, a heartbeat of at most
// 1000 s (62500 steps of 16 ms) and a statistics period of at most an hour.
constexpr int32_t kSettingTimeoutMaxMs = 60000;
constexpr int32_t kSettingTicksMax = 1000000;
constexpr int32_t kSettingPushMax = 62500;
constexpr int32_t kSettingStatsTimeMax = 3600;
constexpr int32_t kOutputBufferMaxBytes = 65536;

// Every NetVar zivida-dacq uses: start-up's in the order it creates them,
// then those read later. The settings are saved, loaded and recorded in
// this order.
inline constexpr auto kNetVars = [] {
  using enum NetKind;
  using enum NetUse;
  using enum NetStage;
  using enum NetRule;
  using S = Settings;
  using L = LiveVars;
  constexpr NetRange kPort = between(0, 65535);
  constexpr NetRange kTimeoutMs = guardedBetween(0, kSettingTimeoutMaxMs);
  constexpr NetRange kTicks = guardedBetween(0, kSettingTicksMax);
  constexpr NetRange kLevel = between(0, 9);
  return std::array{
      // Identification and the servers.
      NetVarRow{"PID_EXEC", Int, Own, Early, Pid, 0, {}},
      NetVarRow{"EXEC_ID", String, Own, Early, Ident, 0, {}},
      NetVarRow{"TS_Server", String, Copy, Early, Read, 0, &S::tsServer,
                "host of the transport-stream server; empty: none (read at start-up, USR2 3)",
                kAnyInt, kServerNameSize - 1},
      // Guarded by the program with its own rule (tsPortChecked): 1 to
      // 65535 after the default, the last board's port included.
      NetVarRow{"TS_Port", Int, Copy, Early, ZeroToDefaultInCopy, kDefaultTsPort, &S::tsPort,
                "first port of the server, board b on TS_Port + b - 1 (0: 10305)", kPort},
      NetVarRow{"EB_Server", String, Copy, Early, Read, 0, &S::ebServer,
                "event-builder host (read, not connected)", kAnyInt, kServerNameSize - 1},
      NetVarRow{"EB_Port", Int, Copy, Early, Read, 0, &S::ebPort,
                "event-builder port (read, not connected)", kPort},
      // The action exchange and its outcome.
      NetVarRow{"EXEC_Action", Int, Live, Early, Put, 0, &L::execAction},
      NetVarRow{"EXEC_Signal", Int, Live, Early, Put, 0, &L::execSignal},
      NetVarRow{"EXEC_Parameter", String, Live, Early, Read, 0, &L::execParameter},
      NetVarRow{"EXEC_Response", Block, Own, Early, Create, 4000, {}},
      NetVarRow{"EXEC_Result", Int, Own, Early, Create, kResultDone, {}},
      NetVarRow{"EXEC_ResultText", String, Own, Early, Create, 0, {}},
      // Live switches.
      NetVarRow{"DACQ_TxEnable", Int, Live, Early, Read, 0, &L::txEnable,
                "1: events go to the output buffers and the server", kFlag},
      NetVarRow{"DACQ_EBTxEnable", Int, Live, Early, Read, 0, &L::ebTxEnable,
                "1: a flush also goes to the event builder", kFlag},
      NetVarRow{"DACQ_IgnoreNullEvents", Int, Live, Early, Read, 0, &L::ignoreNullEvents,
                "1: empty events are not copied for output", kFlag},
      NetVarRow{"DACQ_HistEnable", Int, Live, Early, Read, 0, &L::histEnable,
                "1: spectra are filled", kFlag},
      NetVarRow{"DACQ_HistMode", Int, Live, Early, Read, 0, &L::histMode,
                "histogram mode (unused)", kAnyInt},
      NetVarRow{"DACQ_SpectraMapped", Int, Live, Early, Create, 0, &L::spectraMapped},
      NetVarRow{"DACQ_Trace", Int, Live, Early, Read, 0, &L::trace,
                "console trace: 1 actions and output path, above 1 loop", kLevel},
      NetVarRow{"DACQ_RawMode", Int, Live, Early, Read, 0, &L::rawMode, "(unused)", kAnyInt},
      NetVarRow{"DACQ_RdOutEnable", Int, Live, Early, Read, 0, &L::rdOutEnable, "(unused)",
                kAnyInt},
      // What the transfer mode and the output buffer are derived from: the
      // derivation puts the size in bytes and the event-builder mode in
      // the place of the first and the last copy. The size keeps its own
      // rule for what lies outside (replaced by 65536 with a message).
      NetVarRow{"Output_BufferSize", Int, Copy, Early, Read, 0, &S::outputBufferSize,
                "output buffer: 0 64 KiB, 1 to 64 KiB, above 64 bytes (start-up)",
                between(0, kOutputBufferMaxBytes)},
      NetVarRow{"Format_Option", Int, Copy, Early, ZeroToDefault, 3, &S::formatOption,
                "output format 3 or 4 (0: 3; start-up)", oneOf(0, 3, 4)},
      NetVarRow{"Xfer_Option", Int, Copy, Early, ZeroToDefault, 3, &S::xferOption,
                "transfer mode 1, 3, 4, 5 or 6 (0: 3; start-up)", between(0, 7)},
      NetVarRow{"EBXfer_Option", Int, Copy, Early, Read, 0, &S::ebTransferMode,
                "event-builder transfer mode (start-up)", between(0, 7)},
      // The control loop's, the boards' and the threads'.
      NetVarRow{"DACQ_Alive", Int, Live, Late, Count, 0, &L::alive},
      NetVarRow{"DACQ_State", Int, Live, Late, Put, 0, &L::state},
      NetVarRow{"DACQ_TestMode", Int, Live, Late, Read, 0, &L::testMode, "(unused)", kAnyInt},
      NetVarRow{"DACQ_DebugMode1", Int, Live, Late, Read, 0, &L::debugMode1, "(unused)",
                kAnyInt},
      NetVarRow{"DACQ_DebugMode2", Int, Live, Late, Read, 0, &L::debugMode2, "(unused)",
                kAnyInt},
      NetVarRow{"DACQ_DebugMode3", Int, Live, Late, Read, 0, &L::debugMode3,
                "register and block traces above 1, 2, 3", kLevel},
      NetVarRow{"DACQ_DebugMode4", Int, Live, Late, Read, 0, &L::debugMode4, "(unused)",
                kAnyInt},
      NetVarRow{"DACQ_ReadOutOption", Int, Live, Late, Read, 0, &L::readOutOption, "(unused)",
                kAnyInt},
      NetVarRow{"DACQ_DataOption", Int, Copy, Late, Read, 0, &S::dataOption,
                "board data option, bit 0 raw block items in format 4 (every start)",
                between(0, 255)},
      NetVarRow{"DACQ_UseGroup", Int, Copy, Late, Read, 0, &S::useGroup,
                "1: format 3 group words (start-up)", kFlag},
      NetVarRow{"DACQ_UseReadOutThreads", Int, Copy, Late, Read, 0, &S::useReadOutThreads,
                "0: one acquisition thread for all boards, else one per board (every start)",
                kFlag},
      NetVarRow{"DACQ_MultFactor", Int, Live, Late, ZeroToDefault, 1, &L::multFactor,
                "appends of every event (0: 1; at most 100)",
                guardedBetween(0, kMultFactorMax)},
      NetVarRow{"DACQ_DelayTicks", Int, Live, Late, ZeroToDefault, 200, &L::delayTicks,
                "board delay ticks (0: 200)", kTicks},
      NetVarRow{"DACQ_PollTicks", Int, Live, Late, ZeroToDefault, 10, &L::pollTicks,
                "board poll ticks (0: 10; 1 at every start)", kTicks},
      NetVarRow{"DACQ_PushEnable", Int, Copy, Late, Read, 0, &S::pushEnable,
                "heartbeat period in 16 ms steps, -1 none (0: 60; every start)",
                guardedBetween(-1, kSettingPushMax)},
      NetVarRow{"Xfer_Priority", Int, Copy, Late, Read, 0, &S::xferPriority,
                "nice value of the transfer client (-20 to 19)", between(-20, 19)},
      NetVarRow{"Xfer_Overlap", Int, Copy, Late, Read, 0, &S::xferOverlap,
                "transfer client overlap (announced only)", kAnyInt},
      NetVarRow{"Xfer_ConnectTimeout", Int, Copy, Late, NonPositiveToDefault, 3000,
                &S::xferConnectTimeoutMs, "deadline of a connect, ms (0: 3000; start-up)",
                kTimeoutMs},
      NetVarRow{"Xfer_SendTimeout", Int, Copy, Late, NonPositiveToDefault, 5000,
                &S::xferSendTimeoutMs, "deadline of sending one block, ms (0: 5000; start-up)",
                kTimeoutMs},
      NetVarRow{"Xfer_ReplyTimeout", Int, Copy, Late, NonPositiveToDefault, 5000,
                &S::xferReplyTimeoutMs, "deadline of a mode-1 reply, ms (0: 5000; start-up)",
                kTimeoutMs},
      NetVarRow{"DACQ_StatsTime", Int, Live, Late, ZeroToDefault, 1, &L::statsTime,
                "statistics period in seconds (0: 1)", guardedBetween(0, kSettingStatsTimeMax)},
      NetVarRow{"DACQ_Stats", IntArray, Live, Late, Create, 0, &L::stats},
      NetVarRow{"DACQ_ChannelHits", IntArray, Live, Late, Create, 0, &L::channelHits},
      NetVarRow{"DACQ_Paused", Int, Own, Late, Create, 0, {}},  // written at every pause change
      NetVarRow{"DACQ_RunNumber", Int, Own, Late, Read, 0, {}},  // raised at every start
      // Read at set-up (the group bases), at every start, by an action or
      // by the statistics thread. The group bases keep every board's data
      // and sync groups inside the 8-bit group field of the output.
      NetVarRow{"DACQ_GroupBase", Int, Copy, Later, ZeroToDefaultInCopy, 1, {},
                "group of board 1 channel 0 (set-up; 0: 1)", between(0, 128)},
      NetVarRow{"DACQ_SYNCGroupBase", Int, Copy, Later, ZeroToDefaultInCopy, 128, {},
                "group of board 1 sync records (set-up; 0: 128)", between(0, 248)},
      NetVarRow{"ScanTable", Int, Copy, Later, Read, 0, {},
                "scanning table mode 0 to 3 (every start)", between(0, 3)},
      NetVarRow{"DACQ_KORVEWordOrder", Int, Copy, Later, Read, 0, {},
                "word order of the output (every start)", kFlag},
      NetVarRow{"DACQ_SuppressTrace", Int, Copy, Later, Read, 0, {},
                "1: no trace samples in the output (every start)", kFlag},
      NetVarRow{"DACQ_ReSortFlag", Int, Copy, Later, Read, 0, {},
                "1: hits leave in time order (every start)", kFlag},
      NetVarRow{"RawDataStorage", String, Copy, Later, Read, 0, {},
                "raw data storage file opened by USR2 8 (a new file)", kAnyInt, 95},
      NetVarRow{"DACQ_Rates", IntArray, Own, Later, Create, 0, {}},  // the statistics thread
      // The HDF5 file zivida-ctl spectrum export --h5 wrote last; "" at every start.
      NetVarRow{"DACQ_SpectraFile", String, Own, Later, Create, 0, {}},
  };
}();

// The row of a NetVar, or null when the program does not use it.
constexpr const NetVarRow* findNetVar(std::string_view name) {
  for (const NetVarRow& row : kNetVars) {
    if (name == row.name) return &row;
  }
  return nullptr;
}
// The row of a setting, or null when name is not a setting.
constexpr const NetVarRow* settingFind(std::string_view name) {
  const NetVarRow* row = findNetVar(name);
  return row != nullptr && row->isSetting() ? row : nullptr;
}
// A NetVar name of the table, checked when the program is compiled: the
// program names the variables it reads and writes only through this, so a
// misspelt name never compiles (and never creates a new variable).
consteval const char* netName(const char* name) {
  if (findNetVar(name) == nullptr) throw "not a NetVar of kNetVars";
  return name;
}

// The values row may take as the messages say them: "0 to 65535",
// "0, 3 or 4", "any value"; a string row: "at most N characters".
std::string settingRangeText(const NetVarRow& row);
// Whether value is one an int setting row may take. When not, *why (if not
// null) is the sentence a writer prints: "Format_Option 5 is outside its
// range: 0, 3 or 4". A row that is not an int setting holds every value.
bool settingCheck(const NetVarRow& row, int32_t value, std::string* why);
// The same for the text of a string setting: at most its maxLength.
bool settingCheckText(const NetVarRow& row, std::string_view text, std::string* why);

inline constexpr int kSettingCount = [] {
  int n = 0;
  for (const NetVarRow& row : kNetVars) n += row.isSetting() ? 1 : 0;
  return n;
}();

// Puts every copy of gSettings to 0 and points every live address of gLive
// at a process-local cell holding 0.
// Unit tests call it to reset the settings in one call.
void settingsUseLocalCells();
// Points the live address of a Live row at its variable in the NetVar
// store (getNet*Mem: creating it when missing). Start-up calls it for each
// live row after reading the row.
void settingsBind(const NetVarRow& row);

// Relaxed load and store of a copy.
inline int32_t cfg(const std::atomic<int32_t>& value) {
  return value.load(std::memory_order_relaxed);
}
inline void setCfg(std::atomic<int32_t>& value, int32_t v) {
  value.store(v, std::memory_order_relaxed);
}
