// services/livevars.h: the addresses of the live NetVars.
//
// A live NetVar is read through its address at every use, so a change by
// the run control takes effect at once. gLive holds the addresses: start-up
// points them at the NetVar store (settingsBind in services/settings.h) and
// the unit tests at process-local cells (settingsUseLocalCells); every
// other user takes the addresses as they are and uses the variables with
// netGet/netPut/netAdd. The rows of
// kNetVars name the variable of each member.
#pragma once

#include "services/services.h"

// The most appends of one event DACQ_MultFactor may ask for. A larger
// value is refused where the program reads it and never taken by the
// output path: billions of copies of one event would hold its thread (and
// every stop and terminate waiting for it) for good.
constexpr int32_t kMultFactorMax = 100;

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
  int* channelHits[kNetArrayLength];  // DACQ_ChannelHits: by channelHitsIndex
};

extern LiveVars gLive;
