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

// Read by every acquisition thread at every pass, written by the main
// thread only at an action: each on lines of its own.
alignas(kInterferenceBytes) std::atomic<int32_t> RunState{0};
alignas(kInterferenceBytes) std::atomic<int32_t> PauseState{0};

namespace {

constexpr int kMessageBufferSize = 160;  // start-up, error reporter, terminate

void logToMessageLogger(int source, int cls, const char* text) {
  msgDefineMessage(0, source, cls, 0, text);
}

// The first of the program's own NetVars that could not be created or
// mapped (store full, a variable of another kind); start-up ends with code
// 3 naming it, before it touches the boards.
const char* gFailedNetVar = nullptr;

int need(int rc, const char* name) {
  if (rc != 0 && gFailedNetVar == nullptr) gFailedNetVar = name;
  return rc;
}

// Reads an int NetVar into a copy.
int32_t copyInt(const char* name) {
  int v = 0;
  need(readNetInt(name, 0, 1, &v), name);
  return v;
}

// A live int: read once (which creates it), then used through its address.
int* liveInt(const char* name) {
  int scratch = 0;
  need(readNetInt(name, 0, 1, &scratch), name);
  return getNetIntMem(name);
}

// Read into a scratch integer; a 0 is replaced by the default; then live.
int* liveIntWithDefault(const char* name, int fallback) {
  int v = 0;
  need(readNetInt(name, 0, 1, &v), name);
  if (v == 0) need(assignNetInt(name, 0, 1, fallback), name);
  return getNetIntMem(name);
}

int gLockFd = -1;  // dacq.lock, kept open to see it unlinked

// Only one zivida-dacq may run on a run directory: it holds an exclusive
// flock on the directory itself for the life of the process (the
// descriptor is never closed), which no removal of the directory's files
// can take away. dacq.lock only carries the pid for the message of a
// second program.
int lockRunDirectory() {
  int dir = platformHomeFd(true);
  if (dir < 0) {
    fprintf(stderr, "zivida-dacq: %s\n", platformProblemText());
    return 3;
  }
  if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
    char owner[32] = {0};
    int fd = platformOpenFile("dacq.lock", O_RDONLY);
    if (fd >= 0) {
      ssize_t n = pread(fd, owner, sizeof owner - 1, 0);
      owner[n > 0 ? n : 0] = '\0';
      close(fd);
    }
    for (char* p = owner; *p; ++p)
      if (*p < '0' || *p > '9') *p = '\0';
    fprintf(stderr, "zivida-dacq: another zivida-dacq (pid %s) runs on this run directory\n",
            owner[0] ? owner : "unknown");
    return 3;
  }
  int fd = platformOpenFile("dacq.lock", O_RDWR | O_CREAT);
  if (fd < 0) {
    fprintf(stderr, "zivida-dacq: %s\n", platformProblemText());
    return 3;
  }
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(len), 0) != len) {
    // The pid in the lock file is only a hint for the message above.
  }
  gLockFd = fd;
  return 0;
}

// A deadline setting of the transfer: 0 or less is replaced by its
// default, which is written back so that the run control sees the value in
// force.
int32_t copyTimeout(const char* name, int32_t fallback) {
  int32_t v = copyInt(name);
  if (v <= 0) {
    v = fallback;
    assignNetInt(name, 0, 1, v);
  }
  return v;
}

}  // namespace

int readServerName(const char* name, char* copy) {
  char text[kNetStringSize];
  int rc = readNetString(name, 0, 1, text, sizeof text);
  size_t n = strlen(text);
  if (n < static_cast<size_t>(kServerNameSize)) {
    memcpy(copy, text, n + 1);
    return rc;
  }
  copy[0] = '\0';
  char message[kMessageBufferSize];
  boundedFormat(message, sizeof message,
                "%s is %zu characters long; at most %d are taken - the name is not used\n", name,
                n, kServerNameSize - 1);
  printf("%s", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
  return rc;
}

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
    fprintf(stderr, "zivida-dacq: the NetVar store %s cannot be used; ending\n",
            platformPath("netvars").c_str());
    return 3;
  }
  need(assignNetInt("PID_EXEC", 0, 1, static_cast<int>(pid)), "PID_EXEC");
  char scratch[96];
  need(readNetString("EXEC_ID", 0, 1, scratch, sizeof scratch), "EXEC_ID");
  char* execId = getNetStringMem("EXEC_ID");
  memcpy(execId, ident, strlen(ident) + 1);
  need(readServerName("TS_Server", gSettings.tsServer), "TS_Server");
  setCfg(gSettings.tsPort, copyInt("TS_Port"));
  need(readServerName("EB_Server", gSettings.ebServer), "EB_Server");
  setCfg(gSettings.ebPort, copyInt("EB_Port"));
  LiveVars& live = gSettings.live;
  live.execAction = liveInt("EXEC_Action");
  netPut(live.execAction, 0);
  live.execSignal = liveInt("EXEC_Signal");
  netPut(live.execSignal, 0);
  need(readNetString("EXEC_Parameter", 0, 1, scratch, sizeof scratch), "EXEC_Parameter");
  live.execParameter = getNetStringMem("EXEC_Parameter");
  need(assignNetBlock("EXEC_Response", 0, 4000, 0), "EXEC_Response");
  getNetBlockMem("EXEC_Response");
  live.txEnable = liveInt("DACQ_TxEnable");
  live.ebTxEnable = liveInt("DACQ_EBTxEnable");
  live.ignoreNullEvents = liveInt("DACQ_IgnoreNullEvents");
  live.histEnable = liveInt("DACQ_HistEnable");
  live.histMode = liveInt("DACQ_HistMode");
  need(assignNetInt("DACQ_SpectraMapped", 0, 1, 0), "DACQ_SpectraMapped");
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
  need(assignNetInt("Format_Option", 0, 1, formatOption), "Format_Option");
  need(assignNetInt("Xfer_Option", 0, 1, xferOption), "Xfer_Option");
  need(assignNetInt("EBXfer_Option", 0, 1, ebXferOption), "EBXfer_Option");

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
  setCfg(gSettings.xferConnectTimeoutMs, copyTimeout("Xfer_ConnectTimeout", kTransferConnectTimeoutMs));
  setCfg(gSettings.xferSendTimeoutMs, copyTimeout("Xfer_SendTimeout", kTransferSendTimeoutMs));
  setCfg(gSettings.xferReplyTimeoutMs, copyTimeout("Xfer_ReplyTimeout", kTransferReplyTimeoutMs));
  live.statsTime = liveIntWithDefault("DACQ_StatsTime", 1);
  for (int i = 0; i < kNetArrayLength; ++i) {
    live.stats[i] = getNetIntArrayMem("DACQ_Stats", i);
    netPut(live.stats[i], 0);
  }
  NetVarInfo stats;
  if (!netvarFind("DACQ_Stats", &stats) || stats.kind != NetKind::IntArray)
    need(-1, "DACQ_Stats");
  if (gFailedNetVar != nullptr) {
    fprintf(stderr, "zivida-dacq: cannot create or map its NetVar %s in %s (see above); ending\n",
            gFailedNetVar, platformPath("netvars").c_str());
    if (strcmp(gFailedNetVar, "PID_EXEC") != 0) assignNetInt("PID_EXEC", 0, 1, 0);
    return 3;
  }
  statsZero();  // StatsCounters all 0, silently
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
  if (!createSignalEvents()) {
    fprintf(stderr, "zivida-dacq: the signal events cannot be created in %s; ending\n",
            platformPath("events").c_str());
    assignNetInt("PID_EXEC", 0, 1, 0);
    return 3;
  }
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

const char* dacqRunDirectoryLoss() {
  if (netvarStoreUnlinked()) return "netvars";
  if (eventsFileUnlinked()) return "events";
  if (gLockFd >= 0 && platformFileUnlinked(gLockFd)) return "dacq.lock";
  return nullptr;
}

int dacqMain() {
  // Before any other thread exists, so that every thread inherits the mask.
  if (startEndSignalThread() != 0) reportSystemErrorToConsole("Signal thread");
  platformInitPriorities();
  // Boards: the driver plugin ZIVIDA_DRIVER names, else the built-in
  // simulated crate when ZIVIDA_SIM is set, else no driver port (no board
  // is found, as on a computer without boards). A refused plugin or crate
  // ends the program before it touches the run directory.
  if (boardDriverInstallFromEnv("zivida-dacq") < 0) return 3;
  int code = dacqStartup();
  if (code != 0) {
    // The monitoring threads may run already: end without running the
    // destructors of what they use.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  controlLoop();
}
