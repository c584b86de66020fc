// runcontrol/startup.cpp: start-up of zivida-dacq.
//
// Announces the program, creates and reads the NetVars in the order the run
// control expects, derives the transfer mode and the output buffer length,
// prepares the output buffers, starts the statistics and heartbeat threads,
// lowers the process priority, creates the signal events and sets up the
// boards. Runs once, on the main thread.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "monitor/monitor.h"
#include "platform/platform.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"

#include "boardcontrol/boardcontrol.h"
#include "sim/sim.h"
#include "output/output.h"
#include "transfer/transfer.h"

std::atomic<int32_t> RunState{0};
std::atomic<int32_t> PauseState{0};

namespace {

constexpr int kMessageBufferSize = 160;  // start-up, error reporter, terminate
constexpr int kDefaultTsPort = 10305;

void logToMessageLogger(int source, int cls, const char* text) {
  msgDefineMessage(0, source, cls, 0, text);
}

// Reads an int NetVar into a copy.
int32_t copyInt(const char* name) {
  int v = 0;
  readNetInt(name, 0, 1, &v);
  return v;
}

// A live int: read once (which creates it), then used through its address.
int* liveInt(const char* name) {
  int scratch = 0;
  readNetInt(name, 0, 1, &scratch);
  return getNetIntMem(name);
}

// Read into a scratch integer; a 0 is replaced by the default; then live.
int* liveIntWithDefault(const char* name, int fallback) {
  int v = 0;
  readNetInt(name, 0, 1, &v);
  if (v == 0) assignNetInt(name, 0, 1, fallback);
  return getNetIntMem(name);
}

// Only one zivida-dacq may run on a run directory: the lock is held for the
// life of the process (the descriptor is never closed).
int lockRunDirectory() {
  if (platformEnsureHome() != 0) {
    fprintf(stderr, "zivida-dacq: cannot create run directory %s: %s\n",
            platformHome().c_str(), strerror(errno));
    return 3;
  }
  std::string path = platformPath("dacq.lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platformFileMode());
  if (fd < 0) {
    fprintf(stderr, "zivida-dacq: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return 3;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char owner[32] = {0};
    ssize_t n = pread(fd, owner, sizeof owner - 1, 0);
    if (n < 0) n = 0;
    owner[n] = '\0';
    fprintf(stderr, "zivida-dacq: another zivida-dacq (pid %s) runs on this run directory\n",
            owner[0] ? owner : "unknown");
    return 3;
  }
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(len), 0) != len) {
    // The pid in the lock file is only a hint for the message above.
  }
  return 0;
}

}  // namespace

TransferDerivation deriveTransfer(int32_t outputBufferSize, int32_t xferOption,
                                  int32_t ebXferOption, char* message, size_t messageSize) {
  TransferDerivation d{};
  switch (xferOption) {
    case 3: d.transferMode = 3; break;
    case 4: d.transferMode = 4; break;
    case 5: d.transferMode = 5; break;
    case 6: d.transferMode = 6; break;
    default: d.transferMode = 1; break;
  }
  // The size rule (kilobytes up to 64, bytes above, 16384 in mode 5) with
  // the bounds of the output buffers: above 65536 bytes or negative is
  // replaced by 65536, with a message.
  d.bufferSize = outputDeriveBufferSize(outputBufferSize, d.transferMode, message, messageSize);
  d.headerReserve = outputBlockHeaderReserve(d.transferMode);

  int m = d.transferMode, e = ebXferOption;
  if ((m == 1 && e == 3) || (m == 3 && e == 1) || (m == 3 && e == 5) || (m == 5 && e == 3))
    d.ebTransferMode = e;
  else
    d.ebTransferMode = m;
  d.bufferLength = d.bufferSize - d.headerReserve;
  return d;
}

int dacqStartup() {
  // 1. The console: line-buffered stdout so printf lines and the direct
  //    writes keep their order.
  consoleInit();
  signal(SIGPIPE, SIG_IGN);  // a peer that closed never ends the program
  int locked = lockRunDirectory();
  if (locked != 0) return locked;
  platformSetErrorLogSink(logToMessageLogger);

  // 2 to 5: banner and identification text.
  printf("\n");
  pid_t pid = getpid();
  char message[kMessageBufferSize];
  boundedFormat(message, sizeof message, "%s Data Acquisition Program Release %s.%s starting\n",
                kProgramName, kReleaseMajor, kReleaseMinor);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassInfo, 0, message);
  char ident[64];
  snprintf(ident, sizeof ident, "%s %s %s %s ", "WIN32", kProgramName, kReleaseMajor,
           kReleaseMinor);

  // 6, 7: NetVars 1 to 19.
  printf("Creating NetVars\n");
  if (netvarOpen() != 0) {
    fprintf(stderr, "zivida-dacq: the NetVar store cannot be used; ending\n");
    return 3;
  }
  assignNetInt("PID_EXEC", 0, 1, static_cast<int>(pid));
  char scratch[96];
  readNetString("EXEC_ID", 0, 1, scratch, sizeof scratch);
  char* execId = getNetStringMem("EXEC_ID");
  memcpy(execId, ident, strlen(ident) + 1);
  readNetString("TS_Server", 0, 1, gSettings.tsServer, kServerNameSize);
  setCfg(gSettings.tsPort, copyInt("TS_Port"));
  readNetString("EB_Server", 0, 1, gSettings.ebServer, kServerNameSize);
  setCfg(gSettings.ebPort, copyInt("EB_Port"));
  LiveVars& live = gSettings.live;
  live.execAction = liveInt("EXEC_Action");
  netPut(live.execAction, 0);
  live.execSignal = liveInt("EXEC_Signal");
  netPut(live.execSignal, 0);
  readNetString("EXEC_Parameter", 0, 1, scratch, sizeof scratch);
  live.execParameter = getNetStringMem("EXEC_Parameter");
  assignNetBlock("EXEC_Response", 0, 4000, 0);
  getNetBlockMem("EXEC_Response");
  live.txEnable = liveInt("DACQ_TxEnable");
  live.ebTxEnable = liveInt("DACQ_EBTxEnable");
  live.ignoreNullEvents = liveInt("DACQ_IgnoreNullEvents");
  live.histEnable = liveInt("DACQ_HistEnable");
  live.histMode = liveInt("DACQ_HistMode");
  assignNetInt("DACQ_SpectraMapped", 0, 1, 0);
  live.spectraMapped = getNetIntMem("DACQ_SpectraMapped");
  live.trace = liveInt("DACQ_Trace");
  live.rawMode = liveInt("DACQ_RawMode");
  live.rdOutEnable = liveInt("DACQ_RdOutEnable");

  // 8: output buffer size, format, transfer mode.
  int32_t bufferSizeOption = copyInt("Output_BufferSize");
  int32_t formatOption = copyInt("Format_Option");
  int32_t xferOption = copyInt("Xfer_Option");
  int32_t ebXferOption = copyInt("EBXfer_Option");
  if (formatOption == 0) formatOption = 3;
  if (xferOption == 0) xferOption = 3;
  char sizeMessage[kMessageBufferSize];
  TransferDerivation d =
      deriveTransfer(bufferSizeOption, xferOption, ebXferOption, sizeMessage, sizeof sizeMessage);
  if (sizeMessage[0]) printf("%s", sizeMessage);
  setCfg(gSettings.outputBufferSize, d.bufferSize);
  setCfg(gSettings.formatOption, formatOption);
  setCfg(gSettings.xferOption, xferOption);
  setCfg(gSettings.ebTransferMode, d.ebTransferMode);
  setCfg(gSettings.blockHeaderReserve, d.headerReserve);
  setCfg(gSettings.outputBufferLength, d.bufferLength);
  transferSetDefaultMode(d.transferMode);
  printf("Output buffer length = %d; format option = %d; transfer option = %d\n", d.bufferLength,
         formatOption, d.transferMode);
  if (d.ebTransferMode != d.transferMode) printf("EB transfer option = %d\n", d.ebTransferMode);
  assignNetInt("Format_Option", 0, 1, formatOption);
  assignNetInt("Xfer_Option", 0, 1, xferOption);
  assignNetInt("EBXfer_Option", 0, 1, ebXferOption);

  // 9: NetVars 24 to 42.
  live.alive = liveInt("DACQ_Alive");
  netAdd(live.alive, 1);
  live.state = liveInt("DACQ_State");
  netPut(live.state, 0);
  live.testMode = liveInt("DACQ_TestMode");
  live.debugMode1 = liveInt("DACQ_DebugMode1");
  live.debugMode2 = liveInt("DACQ_DebugMode2");
  live.debugMode3 = liveInt("DACQ_DebugMode3");
  live.debugMode4 = liveInt("DACQ_DebugMode4");
  live.readOutOption = liveInt("DACQ_ReadOutOption");
  setCfg(gSettings.dataOption, copyInt("DACQ_DataOption"));
  setCfg(gSettings.useGroup, copyInt("DACQ_UseGroup"));
  setCfg(gSettings.useReadOutThreads, copyInt("DACQ_UseReadOutThreads"));
  live.multFactor = liveIntWithDefault("DACQ_MultFactor", 1);
  live.delayTicks = liveIntWithDefault("DACQ_DelayTicks", 200);
  live.pollTicks = liveIntWithDefault("DACQ_PollTicks", 10);
  setCfg(gSettings.pushEnable, copyInt("DACQ_PushEnable"));
  setCfg(gSettings.xferPriority, copyInt("Xfer_Priority"));
  setCfg(gSettings.xferOverlap, copyInt("Xfer_Overlap"));
  live.statsTime = liveIntWithDefault("DACQ_StatsTime", 1);
  for (int i = 0; i < kNetArrayLength; ++i) {
    live.stats[i] = getNetIntArrayMem("DACQ_Stats", i);
    netPut(live.stats[i], 0);
  }
  statsResetForTest();  // StatsCounters all 0, silently
  printf("NetVars created and initialised\n");

  // 11: output buffers.
  prepareOutputBuffers();

  // 12, 13: the monitoring threads; their handles are not kept.
  if (platformThreadCreate(statisticsThread, nullptr) == nullptr) {
    reportSystemErrorToConsole("CreateThread for Stats");
    return 1;
  }
  printf("Statistics thread created\n");
  if (platformThreadCreate(heartbeatThread, nullptr) == nullptr) {
    reportSystemErrorToConsole("CreateThread for Heartbeat");
    return 1;
  }
  printf("Heartbeat thread created\n");

  // 14: the below-normal priority class (the main thread's nice value).
  if (platformSetCurrentThreadPriority(ThreadPriority::BelowNormalClass) != 0)
    reportSystemErrorToConsole("SetPriorityClass");

  // 15, 16: signal events and boards.
  createSignalEvents();
  setupBoards();

  // 17 to 20.
  netPut(live.state, 0);
  RunState.store(0, std::memory_order_release);
  if (gSettings.tsServer[0] == '\0') {
    printf("Data Acquisition without transport stream server\n");
    netPut(live.txEnable, 0);
  }
  if (cfg(gSettings.tsPort) == 0) setCfg(gSettings.tsPort, kDefaultTsPort);
  boundedFormat(message, sizeof message, "%s Data Acquisition now all ready to start",
                kProgramName);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassInfo, 0, message);
  return 0;
}

int dacqMain() {
  platformInitPriorities();
  // Boards: the driver plugin ZIVIDA_DRIVER names, else the built-in
  // simulated crate when ZIVIDA_SIM is set, else no driver port (no board
  // is found, as on a computer without boards). A refused plugin or crate
  // ends the program before it touches the run directory.
  if (boardDriverInstallFromEnv("zivida-dacq") < 0) return 3;
  int code = dacqStartup();
  if (code != 0) {
    fflush(stdout);
    return code;
  }
  controlLoop();
}
