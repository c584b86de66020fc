// services/settings.cpp: the program's copies and live NetVar addresses.
#include "services/settings.h"

#include <cstdio>
#include <cstring>
#include <iterator>

Settings gSettings;

namespace {

// The live int NetVars besides the action exchange's text and DACQ_Stats.
struct LiveInt {
  const char* name;
  int* LiveVars::*cell;
};
constexpr LiveInt kLiveInts[] = {
    {"EXEC_Action", &LiveVars::execAction},
    {"EXEC_Signal", &LiveVars::execSignal},
    {"DACQ_TxEnable", &LiveVars::txEnable},
    {"DACQ_EBTxEnable", &LiveVars::ebTxEnable},
    {"DACQ_IgnoreNullEvents", &LiveVars::ignoreNullEvents},
    {"DACQ_HistEnable", &LiveVars::histEnable},
    {"DACQ_HistMode", &LiveVars::histMode},
    {"DACQ_SpectraMapped", &LiveVars::spectraMapped},
    {"DACQ_Trace", &LiveVars::trace},
    {"DACQ_RawMode", &LiveVars::rawMode},
    {"DACQ_RdOutEnable", &LiveVars::rdOutEnable},
    {"DACQ_Alive", &LiveVars::alive},
    {"DACQ_State", &LiveVars::state},
    {"DACQ_TestMode", &LiveVars::testMode},
    {"DACQ_DebugMode1", &LiveVars::debugMode1},
    {"DACQ_DebugMode2", &LiveVars::debugMode2},
    {"DACQ_DebugMode3", &LiveVars::debugMode3},
    {"DACQ_DebugMode4", &LiveVars::debugMode4},
    {"DACQ_ReadOutOption", &LiveVars::readOutOption},
    {"DACQ_MultFactor", &LiveVars::multFactor},
    {"DACQ_DelayTicks", &LiveVars::delayTicks},
    {"DACQ_PollTicks", &LiveVars::pollTicks},
    {"DACQ_StatsTime", &LiveVars::statsTime},
};

// Cells that stand in for the live NetVars when no store is bound (tests).
struct LocalCells {
  int ints[std::size(kLiveInts)];
  int stats[kNetArrayLength];
  char parameter[kNetStringSize];
};
LocalCells gLocal;

}  // namespace

void settingsUseLocalCells() {
  std::memset(&gLocal, 0, sizeof gLocal);
  for (auto* a : {&gSettings.tsPort, &gSettings.ebPort, &gSettings.outputBufferSize,
                  &gSettings.formatOption, &gSettings.xferOption, &gSettings.ebTransferMode,
                  &gSettings.blockHeaderReserve, &gSettings.outputBufferLength,
                  &gSettings.useGroup, &gSettings.useReadOutThreads, &gSettings.pushEnable,
                  &gSettings.xferPriority, &gSettings.xferOverlap,
                  &gSettings.xferConnectTimeoutMs, &gSettings.xferSendTimeoutMs,
                  &gSettings.xferReplyTimeoutMs, &gSettings.groupBase,
                  &gSettings.syncGroupBase, &gSettings.scanTable, &gSettings.korveWordOrder,
                  &gSettings.dataOption, &gSettings.suppressTrace, &gSettings.reSortFlag})
    setCfg(*a, 0);
  for (auto& p : gSettings.scanPositions) setCfg(p, 0);
  setCfg(gSettings.groupBase, 1);
  setCfg(gSettings.syncGroupBase, 128);
  std::memset(gSettings.tsServer, 0, sizeof gSettings.tsServer);
  std::memset(gSettings.ebServer, 0, sizeof gSettings.ebServer);

  LiveVars& v = gSettings.live;
  int i = 0;
  for (const LiveInt& l : kLiveInts) v.*l.cell = &gLocal.ints[i++];
  for (int k = 0; k < kNetArrayLength; ++k) v.stats[k] = &gLocal.stats[k];
  v.execParameter = gLocal.parameter;
}

void settingsBindNetVars() {
  LiveVars& v = gSettings.live;
  for (const LiveInt& l : kLiveInts) v.*l.cell = getNetIntMem(l.name);
  v.execParameter = getNetStringMem("EXEC_Parameter");
  for (int k = 0; k < kNetArrayLength; ++k) v.stats[k] = getNetIntArrayMem("DACQ_Stats", k);
}

/* The settings ----------------------------------------------------------- */

// In the order of the program's start-up, then the NetVars read later.
const SettingInfo kSettings[] = {
    {"TS_Server", NetKind::String, kServerNameSize - 1,
     "host of the transport-stream server; empty: none (read at start-up, USR2 3)"},
    {"TS_Port", NetKind::Int, 0, "first port of the server, board b on TS_Port + b - 1 (0: 10305)"},
    {"EB_Server", NetKind::String, kServerNameSize - 1, "event-builder host (read, not connected)"},
    {"EB_Port", NetKind::Int, 0, "event-builder port (read, not connected)"},
    {"DACQ_TxEnable", NetKind::Int, 0, "1: events go to the output buffers and the server"},
    {"DACQ_EBTxEnable", NetKind::Int, 0, "1: a flush also goes to the event builder"},
    {"DACQ_IgnoreNullEvents", NetKind::Int, 0, "1: empty events are not copied for output"},
    {"DACQ_HistEnable", NetKind::Int, 0, "1: spectra are filled"},
    {"DACQ_HistMode", NetKind::Int, 0, "histogram mode (unused)"},
    {"DACQ_Trace", NetKind::Int, 0, "console trace: 1 actions and output path, above 1 loop"},
    {"DACQ_RawMode", NetKind::Int, 0, "(unused)"},
    {"DACQ_RdOutEnable", NetKind::Int, 0, "(unused)"},
    {"Output_BufferSize", NetKind::Int, 0,
     "output buffer: 0 64 KiB, 1 to 64 KiB, above 64 bytes (start-up)"},
    {"Format_Option", NetKind::Int, 0, "output format 3 or 4 (0: 3; start-up)"},
    {"Xfer_Option", NetKind::Int, 0, "transfer mode 1, 3, 4, 5 or 6 (0: 3; start-up)"},
    {"EBXfer_Option", NetKind::Int, 0, "event-builder transfer mode (start-up)"},
    {"DACQ_TestMode", NetKind::Int, 0, "(unused)"},
    {"DACQ_DebugMode1", NetKind::Int, 0, "(unused)"},
    {"DACQ_DebugMode2", NetKind::Int, 0, "(unused)"},
    {"DACQ_DebugMode3", NetKind::Int, 0, "register and block traces above 1, 2, 3"},
    {"DACQ_DebugMode4", NetKind::Int, 0, "(unused)"},
    {"DACQ_ReadOutOption", NetKind::Int, 0, "(unused)"},
    {"DACQ_DataOption", NetKind::Int, 0, "board data option (every start)"},
    {"DACQ_UseGroup", NetKind::Int, 0, "1: format 3 group words (start-up)"},
    {"DACQ_UseReadOutThreads", NetKind::Int, 0,
     "0: one acquisition thread for all boards, else one per board (every start)"},
    {"DACQ_MultFactor", NetKind::Int, 0, "appends of every event (0: 1)"},
    {"DACQ_DelayTicks", NetKind::Int, 0, "board delay ticks (0: 200)"},
    {"DACQ_PollTicks", NetKind::Int, 0, "board poll ticks (0: 10; 1 at every start)"},
    {"DACQ_PushEnable", NetKind::Int, 0, "heartbeat period in 16 ms steps (every start)"},
    {"Xfer_Priority", NetKind::Int, 0, "transfer client priority"},
    {"Xfer_Overlap", NetKind::Int, 0, "transfer client overlap"},
    {"Xfer_ConnectTimeout", NetKind::Int, 0, "deadline of a connect, ms (0: 3000; start-up)"},
    {"Xfer_SendTimeout", NetKind::Int, 0, "deadline of sending one block, ms (0: 5000; start-up)"},
    {"Xfer_ReplyTimeout", NetKind::Int, 0, "deadline of a mode-1 reply, ms (0: 5000; start-up)"},
    {"DACQ_StatsTime", NetKind::Int, 0, "statistics period in seconds (0: 1)"},
    {"DACQ_GroupBase", NetKind::Int, 0, "group of board 1 channel 0 (set-up; 0: 1)"},
    {"DACQ_SYNCGroupBase", NetKind::Int, 0, "group of board 1 sync records (set-up; 0: 128)"},
    {"ScanTable", NetKind::Int, 0, "scanning table mode (every start)"},
    {"DACQ_KORVEWordOrder", NetKind::Int, 0, "word order of the output (every start)"},
    {"DACQ_SuppressTrace", NetKind::Int, 0, "1: no trace samples in the output (every start)"},
    {"DACQ_ReSortFlag", NetKind::Int, 0, "1: hits leave in time order (every start)"},
    {"RawDataStorage", NetKind::String, 95, "raw data storage file opened by USR2 8"},
};
const int kSettingCount = static_cast<int>(sizeof kSettings / sizeof kSettings[0]);

const SettingInfo* settingFind(const char* name) {
  for (const SettingInfo& s : kSettings) {
    if (std::strcmp(s.name, name) == 0) return &s;
  }
  return nullptr;
}
