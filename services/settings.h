// services/settings.h: the program's own view of its NetVars.
//
// zivida-dacq uses a NetVar in one of two ways. A copy is read into a value
// of the program's own at the moments its users name (start-up, set-up,
// every start, an action); later changes by the run control take effect
// only when it is read again. A live NetVar is read through its address at
// every use, so a change by the run control takes effect at once.
//
// gSettings holds both: the copies as atomics (the main thread writes them,
// the acquisition threads read them while a run goes), and the addresses of
// the live variables. Start-up (runcontrol) fills it; every subsystem reads
// it. Unit tests call settingsUseLocalCells() to run a subsystem without a
// NetVar store.
#pragma once

#include <atomic>
#include <cstdint>

#include "services/services.h"

// Addresses of the live NetVars. Read and written with netGet/netPut/netAdd.
struct LiveVars {
  int* execAction;        // EXEC_Action: action code of a signal
  int* execSignal;        // EXEC_Signal: 1 while an action is pending
  char* execParameter;    // EXEC_Parameter: kNetStringSize bytes
  int* txEnable;          // DACQ_TxEnable: hand-off to the output buffers
  int* ebTxEnable;        // DACQ_EBTxEnable: second destination of a flush
  int* ignoreNullEvents;  // DACQ_IgnoreNullEvents
  int* histEnable;        // DACQ_HistEnable
  int* histMode;          // DACQ_HistMode (unused)
  int* spectraMapped;     // DACQ_SpectraMapped (unused)
  int* trace;             // DACQ_Trace: console trace level
  int* rawMode;           // DACQ_RawMode (unused)
  int* rdOutEnable;       // DACQ_RdOutEnable (unused)
  int* alive;             // DACQ_Alive: control-loop pass counter
  int* state;             // DACQ_State: run state for the run control
  int* testMode;          // DACQ_TestMode (unused)
  int* debugMode1;        // DACQ_DebugMode1 (unused)
  int* debugMode2;        // DACQ_DebugMode2 (unused)
  int* debugMode3;        // DACQ_DebugMode3: copied into DebugLevel
  int* debugMode4;        // DACQ_DebugMode4 (unused)
  int* readOutOption;     // DACQ_ReadOutOption (unused)
  int* multFactor;        // DACQ_MultFactor: appends per event
  int* delayTicks;        // DACQ_DelayTicks
  int* pollTicks;         // DACQ_PollTicks
  int* statsTime;         // DACQ_StatsTime: statistics period, seconds
  int* stats[kNetArrayLength];  // DACQ_Stats elements
};

// TS_Server / EB_Server copies: 79 characters and the NUL, what a transfer
// channel keeps. A longer name is refused with a message, never cut (a cut
// name can name another host).
constexpr int kServerNameSize = 80;
constexpr int kScanPositions = 5;

struct Settings {
  // Copies. Written by the main thread (start-up, set-up, start, actions);
  // read by any thread with relaxed loads.
  std::atomic<int32_t> tsPort;              // TS_Port copy, 0 made 10305
  std::atomic<int32_t> ebPort;              // EB_Port copy
  std::atomic<int32_t> outputBufferSize;    // bytes, after the size rule
  std::atomic<int32_t> formatOption;        // Format_Option: 3 or 4 (0 made 3)
  std::atomic<int32_t> xferOption;          // Xfer_Option after its default
  std::atomic<int32_t> ebTransferMode;      // EB transfer mode
  std::atomic<int32_t> blockHeaderReserve;  // 32, or 0 in transfer mode 4
  std::atomic<int32_t> outputBufferLength;  // output buffer size - reserve
  std::atomic<int32_t> useGroup;            // DACQ_UseGroup copy
  std::atomic<int32_t> useReadOutThreads;   // DACQ_UseReadOutThreads copy
  std::atomic<int32_t> pushEnable;          // DACQ_PushEnable copy
  std::atomic<int32_t> xferPriority;        // Xfer_Priority copy
  std::atomic<int32_t> xferOverlap;         // Xfer_Overlap copy
  std::atomic<int32_t> xferConnectTimeoutMs;  // Xfer_ConnectTimeout copy (0: default)
  std::atomic<int32_t> xferSendTimeoutMs;     // Xfer_SendTimeout copy (0: default)
  std::atomic<int32_t> xferReplyTimeoutMs;    // Xfer_ReplyTimeout copy (0: default)
  std::atomic<int32_t> groupBase;           // DACQ_GroupBase (set-up; 0 made 1)
  std::atomic<int32_t> syncGroupBase;       // DACQ_SYNCGroupBase (0 made 128)
  std::atomic<int32_t> scanTable;           // ScanTable mode (start, USR2 16)
  std::atomic<int32_t> scanPositions[kScanPositions];  // p0..p4 (USR2 16)
  std::atomic<int32_t> korveWordOrder;      // DACQ_KORVEWordOrder (start)
  std::atomic<int32_t> dataOption;          // DACQ_DataOption (start)
  std::atomic<int32_t> suppressTrace;       // DACQ_SuppressTrace (start)
  std::atomic<int32_t> reSortFlag;          // DACQ_ReSortFlag (start)

  // TS_Server and EB_Server copies: written by the main thread only (start-up
  // and USR2 3) and read by it when it starts the acquisition threads, which
  // receive the text as an argument.
  char tsServer[kServerNameSize];
  char ebServer[kServerNameSize];

  LiveVars live;
};

extern Settings gSettings;

// Puts every copy to its value before start-up (0, group bases 1 and 128)
// and points every live address at a process-local cell holding 0. Unit
// tests call it to reset the settings in one call.
void settingsUseLocalCells();
// Points every live address at its variable in the NetVar store (creating
// the variables that do not exist yet). For tests: start-up binds each
// variable itself as it creates it, in the order of its steps.
void settingsBindNetVars();

/* ------------------------------------------------------------------------ */
/* The settings                                                              */
/* ------------------------------------------------------------------------ */
//
// Every NetVar that zivida-dacq reads as a setting: the run control sets
// it and the program takes it as configuration (some it writes back after
// a default). Not here: counters and rates, the run state and alive
// counter, the run number, the action exchange (EXEC_*, PID_EXEC) and what
// the program assigns on its own. zivida-ctl settings save/load and the
// run record beside a raw data file are made from this one table.

struct SettingInfo {
  const char* name;
  NetKind kind;        // Int or String
  int maxLength;       // String: the longest text the program takes
  const char* what;    // one line for the reader of a settings file
};

extern const SettingInfo kSettings[];
extern const int kSettingCount;
// The table row of a setting, or null when name is not a setting.
const SettingInfo* settingFind(const char* name);

// Relaxed load and store of a copy.
inline int32_t cfg(const std::atomic<int32_t>& value) {
  return value.load(std::memory_order_relaxed);
}
inline void setCfg(std::atomic<int32_t>& value, int32_t v) {
  value.store(v, std::memory_order_relaxed);
}
