// services/settings.cpp: the program's copies and live NetVar addresses.
#include "services/settings.h"

#include <cstdio>
#include <cstring>

Settings gSettings;

namespace {

// Cells that stand in for the live NetVars when no store is bound (tests).
struct LocalCells {
  int ints[64];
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
  int** ints[] = {&v.execAction,  &v.execSignal, &v.txEnable,    &v.ebTxEnable, &v.ignoreNullEvents,
                  &v.histEnable,  &v.histMode,   &v.spectraMapped, &v.trace,    &v.rawMode,
                  &v.rdOutEnable, &v.alive,      &v.state,       &v.testMode,   &v.debugMode1,
                  &v.debugMode2,  &v.debugMode3, &v.debugMode4,  &v.readOutOption, &v.multFactor,
                  &v.delayTicks,  &v.pollTicks,  &v.statsTime};
  int i = 0;
  for (int** p : ints) *p = &gLocal.ints[i++];
  for (int k = 0; k < kNetArrayLength; ++k) v.stats[k] = &gLocal.stats[k];
  v.execParameter = gLocal.parameter;
}

void settingsBindNetVars() {
  LiveVars& v = gSettings.live;
  v.execAction = getNetIntMem("EXEC_Action");
  v.execSignal = getNetIntMem("EXEC_Signal");
  v.execParameter = getNetStringMem("EXEC_Parameter");
  v.txEnable = getNetIntMem("DACQ_TxEnable");
  v.ebTxEnable = getNetIntMem("DACQ_EBTxEnable");
  v.ignoreNullEvents = getNetIntMem("DACQ_IgnoreNullEvents");
  v.histEnable = getNetIntMem("DACQ_HistEnable");
  v.histMode = getNetIntMem("DACQ_HistMode");
  v.spectraMapped = getNetIntMem("DACQ_SpectraMapped");
  v.trace = getNetIntMem("DACQ_Trace");
  v.rawMode = getNetIntMem("DACQ_RawMode");
  v.rdOutEnable = getNetIntMem("DACQ_RdOutEnable");
  v.alive = getNetIntMem("DACQ_Alive");
  v.state = getNetIntMem("DACQ_State");
  v.testMode = getNetIntMem("DACQ_TestMode");
  v.debugMode1 = getNetIntMem("DACQ_DebugMode1");
  v.debugMode2 = getNetIntMem("DACQ_DebugMode2");
  v.debugMode3 = getNetIntMem("DACQ_DebugMode3");
  v.debugMode4 = getNetIntMem("DACQ_DebugMode4");
  v.readOutOption = getNetIntMem("DACQ_ReadOutOption");
  v.multFactor = getNetIntMem("DACQ_MultFactor");
  v.delayTicks = getNetIntMem("DACQ_DelayTicks");
  v.pollTicks = getNetIntMem("DACQ_PollTicks");
  v.statsTime = getNetIntMem("DACQ_StatsTime");
  for (int k = 0; k < kNetArrayLength; ++k) v.stats[k] = getNetIntArrayMem("DACQ_Stats", k);
}
