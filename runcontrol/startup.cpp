// runcontrol/startup.cpp: start-up of zivida-dacq.
//
// Announces the program, creates and reads the NetVars by walking their
// table (services/settings.h) in the order the run control expects, derives
// the transfer mode and the output buffer length between its two stages,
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
#include <string>

#include "monitor/monitor.h"
#include "platform/platform.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"
#include "services/waveforms.h"

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "sim/sim.h"
#include "output/output.h"
#include "readout/readout.h"
#include "acquisition.h"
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

// A line of the program's progress on the console and in the message log.
void tellAndLog(const char* message) {
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassInfo, 0, message);
}

/* The run directory lock -------------------------------------------------- */

int gLockFd = -1;  // dacq.lock, kept open to see it unlinked

// The pid the running program keeps in dacq.lock: its digits, or "unknown".
std::string lockOwner() {
  char owner[32] = {0};
  int fd = platformOpenFile("dacq.lock", O_RDONLY);
  if (fd >= 0) {
    ssize_t n = pread(fd, owner, sizeof owner - 1, 0);
    owner[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  for (char* p = owner; *p; ++p)
    if (*p < '0' || *p > '9') *p = '\0';
  return owner[0] ? owner : "unknown";
}

// The pid in dacq.lock is only a hint for the message of a second program
// (the flock is the lock): a failed write is reported and start-up goes on.
void writeLockPid(int fd) {
  char pid[32];
  int len = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  int failure = 0;
  if (ftruncate(fd, 0) != 0) {
    failure = errno;
  } else if (ssize_t n = pwrite(fd, pid, static_cast<size_t>(len), 0); n != len) {
    failure = n < 0 ? errno : ENOSPC;
  }
  if (failure != 0)
    fprintf(stderr,
            "zivida-dacq: cannot write its pid into %s: %s (a second program cannot name it)\n",
            platformPath("dacq.lock").c_str(), strerror(failure));
}

// Only one zivida-dacq may run on a run directory: it holds an exclusive
// flock on the directory itself for the life of the process (the
// descriptor is never closed), which no removal of the directory's files
// can take away. Returns 0, or 3 with the reason on stderr.
int lockRunDirectory() {
  std::string refusal;
  int dir = platformHomeFd(true);
  if (dir < 0) {
    refusal = platformProblemText();
  } else if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
    int failure = errno;
    refusal = failure == EWOULDBLOCK
                  ? "another zivida-dacq (pid " + lockOwner() + ") runs on this run directory"
                  : "cannot lock the run directory " + platformHome() + ": " + strerror(failure);
  } else if (gLockFd = platformOpenFile("dacq.lock", O_RDWR | O_CREAT); gLockFd < 0) {
    refusal = platformProblemText();
  } else {
    writeLockPid(gLockFd);
  }
  if (refusal.empty()) return 0;
  fprintf(stderr, "zivida-dacq: %s\n", refusal.c_str());
  return 3;
}

/* The NetVars ------------------------------------------------------------- */

// The first of the program's own NetVars that could not be created or
// mapped (store full, a variable of another kind); start-up ends with code
// 3 naming it, before it touches the boards.
const char* gFailedNetVar = nullptr;
// PID_EXEC names this process: a start-up that fails puts 0 back.
bool gPidStored = false;

int need(int rc, const char* name) {
  if (rc != 0 && gFailedNetVar == nullptr) gFailedNetVar = name;
  return rc;
}

// The rows the walk below knows how to start.
constexpr bool startable(const NetVarRow& row) {
  switch (row.kind) {
    case NetKind::Int: return row.rule != NetRule::Ident;
    case NetKind::String:
      return row.rule == NetRule::Read || row.rule == NetRule::Ident ||
             (row.rule == NetRule::Create && row.use == NetUse::Own);
    case NetKind::Block: return row.use == NetUse::Own && row.rule == NetRule::Create;
    case NetKind::IntArray: return row.use == NetUse::Live && row.rule == NetRule::Create;
  }
  return false;
}
constexpr bool allStartable() {
  for (const NetVarRow& row : kNetVars)
    if (row.stage != NetStage::Later && !startable(row)) return false;
  return true;
}
static_assert(allStartable(), "start-up cannot start a row of kNetVars");
// The deadlines start-up writes back are those the transfer falls back on.
static_assert(findNetVar("Xfer_ConnectTimeout")->value == kTransferConnectTimeoutMs &&
              findNetVar("Xfer_SendTimeout")->value == kTransferSendTimeoutMs &&
              findNetVar("Xfer_ReplyTimeout")->value == kTransferReplyTimeoutMs);

static_assert(kOutputBufferMaxBytes == kOutputBufferBytes,
              "Output_BufferSize's range is the size of the output buffers");
static_assert(kServerNameMax == kServerNameSize,
              "the program's server name copies hold what a channel keeps");
// The defaults boardcontrol gives the group bases are those of their rows.
static_assert(findNetVar("DACQ_GroupBase")->value == kDefaultGroupBase &&
              findNetVar("DACQ_SYNCGroupBase")->value == kDefaultSyncGroupBase);

// The transfer mode and the output buffer start-up derived (step 8), for
// the output buffers of step 11.
TransferDerivation gDerived{};

void startInt(const NetVarRow& row) {
  const char* name = row.name;
  int v = 0;
  if (row.rule == NetRule::Pid) {
    v = static_cast<int>(getpid());
    gPidStored = need(assignNetInt(name, 0, 1, v), name) == 0;
  } else if (row.rule == NetRule::Create) {
    v = row.value;
    need(assignNetInt(name, 0, 1, v), name);
  } else {
    need(readNetInt(name, 0, 1, &v), name);
  }
  if ((row.rule == NetRule::ZeroToDefault && v == 0) ||
      (row.rule == NetRule::NonPositiveToDefault && v <= 0)) {
    v = row.value;
    need(assignNetInt(name, 0, 1, v), name);
  }
  if (row.rule == NetRule::ZeroToDefaultInCopy && v == 0) v = row.value;
  if (int32_t taken = settingTaken(row, v); taken != v) {
    v = taken;
    if (row.use == NetUse::Live || row.rule == NetRule::ZeroToDefault ||
        row.rule == NetRule::NonPositiveToDefault)
      need(assignNetInt(name, 0, 1, v), name);
  }
  if (row.place.copyInt != nullptr) setCfg(gSettings.*row.place.copyInt, v);
  if (row.use == NetUse::Live) {
    settingsBind(row);
    int* cell = gLive.*row.place.liveInt;
    if (row.rule == NetRule::Put) netPut(cell, row.value);
    if (row.rule == NetRule::Count) netAdd(cell, 1);
  }
}

void startString(const NetVarRow& row) {
  if (row.rule == NetRule::Create) {
    need(assignNetString(row.name, ""), row.name);
    return;
  }
  if (row.place.copyText != nullptr) {
    need(readServerName(row.name, gSettings.*row.place.copyText), row.name);
    return;
  }
  char scratch[kNetStringSize];
  need(readNetString(row.name, 0, 1, scratch, sizeof scratch), row.name);
  if (row.use == NetUse::Live) settingsBind(row);
  if (row.rule == NetRule::Ident) {
    char ident[64];
    snprintf(ident, sizeof ident, "%s %s %s %s ", "WIN32", kProgramName, kReleaseMajor,
             kReleaseMinor);
    memcpy(getNetStringMem(row.name), ident, strlen(ident) + 1);
  }
}

// Creates, reads and places the rows of one stage of start-up in table
// order, each by its rule.
void startStage(NetStage stage) {
  for (const NetVarRow& row : kNetVars) {
    if (row.stage != stage) continue;
    switch (row.kind) {
      case NetKind::Int:
        startInt(row);
        break;
      case NetKind::String:
        startString(row);
        break;
      case NetKind::Block:
        need(assignNetBlock(row.name, 0, row.value, 0), row.name);
        getNetBlockMem(row.name);
        break;
      case NetKind::IntArray: {
        settingsBind(row);
        for (int* cell : gLive.*row.place.liveArray) netPut(cell, row.value);
        // An element's address is never null (a stand-in cell when the
        // array cannot be had): the store tells whether it is there.
        NetVarInfo info;
        if (!netvarFind(row.name, &info) || info.kind != NetKind::IntArray) need(-1, row.name);
        break;
      }
    }
  }
}

// 8: the transfer mode and the output buffer, derived from the copies the
// early stage read; the size in bytes and the event-builder mode take the
// place of the options they come from.
void deriveOutput() {
  char sizeMessage[kMessageBufferSize];
  TransferDerivation d =
      deriveTransfer(cfg(gSettings.outputBufferSize), cfg(gSettings.xferOption),
                     cfg(gSettings.ebTransferMode), sizeMessage, sizeof sizeMessage);
  if (sizeMessage[0]) printf("%s", sizeMessage);
  gDerived = d;
  setCfg(gSettings.outputBufferSize, d.bufferSize);
  setCfg(gSettings.ebTransferMode, d.ebTransferMode);
  transferSetDefaultMode(d.transferMode);
  printf("Output buffer length = %d; format option = %d; transfer option = %d\n", d.bufferLength,
         cfg(gSettings.formatOption), d.transferMode);
  if (d.ebTransferMode != d.transferMode) printf("EB transfer option = %d\n", d.ebTransferMode);
}

// The copies start-up read that a subsystem owns, handed on to it.
void handOnStartCopies() {
  ReadoutSettings r = readoutSettings();
  r.format = cfg(gSettings.formatOption);
  r.useGroup = cfg(gSettings.useGroup);
  r.useReadOutThreads = cfg(gSettings.useReadOutThreads);
  r.dataOption = cfg(gSettings.dataOption);
  readoutSetSettings(r);
  boardSetPushEnable(cfg(gSettings.pushEnable));
}

// 6 to 10. Returns 0, or 3 with a message.
int startNetVars() {
  printf("Creating NetVars\n");
  if (netvarOpen() != 0) {
    fprintf(stderr, "zivida-dacq: the NetVar store %s cannot be used; ending\n",
            platformPath("netvars").c_str());
    return 3;
  }
  startStage(NetStage::Early);
  setCfg(gSettings.tsPort, tsPortTaken(cfg(gSettings.tsPort), 1));
  deriveOutput();
  startStage(NetStage::Late);
  handOnStartCopies();
  if (gFailedNetVar != nullptr) {
    fprintf(stderr, "zivida-dacq: cannot create or map its NetVar %s in %s (see above); ending\n",
            gFailedNetVar, platformPath("netvars").c_str());
    return 3;
  }
  statsZero();  // StatsCounters all 0, silently
  printf("NetVars created and initialised\n");
  return 0;
}

/* Threads and boards ------------------------------------------------------ */

// 11 to 14. Returns 0, or 1 when a monitoring thread cannot be started.
int startOutputAndMonitoring() {
  prepareOutputBuffers(gDerived.headerReserve, gDerived.bufferLength);
  // The monitoring threads; their handles are not kept.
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
  // The last trace of each channel for the page; the run goes on without.
  if (waveformsOpen() == 0 && platformThreadCreate(waveformThread, nullptr) == nullptr)
    reportSystemErrorToConsole("CreateThread for Waveforms");
  // The below-normal priority class (the main thread's nice value).
  if (platformSetCurrentThreadPriority(ThreadPriority::BelowNormalClass) != 0)
    reportSystemErrorToConsole("SetPriorityClass");
  return 0;
}

// 15 to 20. Returns 0, or 3 when the signal events cannot be created.
int startBoards() {
  if (!createSignalEvents()) {
    fprintf(stderr, "zivida-dacq: the signal events cannot be created in %s; ending\n",
            platformPath("events").c_str());
    return 3;
  }
  setUpBoards();
  netPut(gLive.state, 0);
  RunState.store(0, std::memory_order_release);
  if (gSettings.tsServer[0] == '\0') {
    printf("Data Acquisition without transport stream server\n");
    netPut(gLive.txEnable, 0);
  }
  char message[kMessageBufferSize];
  boundedFormat(message, sizeof message, "%s Data Acquisition now all ready to start",
                kProgramName);
  tellAndLog(message);
  return 0;
}

}  // namespace

/* Settings outside their range ------------------------------------------ */

namespace {

// A refused value said on the console and to the logger.
void tellRefusal(const std::string& why, int32_t used, ActionOutcome* outcome) {
  char message[kMessageBufferSize];
  boundedFormat(message, sizeof message, "%s - refused, %d is used", why.c_str(), used);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
  outcomeSay(outcome, kResultBadParameter, "%s", message);
}

}  // namespace

int32_t settingTaken(const NetVarRow& row, int32_t value, ActionOutcome* outcome) {
  std::string why;
  if (!row.range.guarded || settingCheck(row, value, &why)) return value;
  int32_t fallback = row.rule == NetRule::Read ? 0 : row.value;
  tellRefusal(why, fallback, outcome);
  return fallback;
}

int32_t tsPortTaken(int32_t port, int boards, ActionOutcome* outcome) {
  if (boards < 1) boards = 1;
  if (port >= 1 && port <= 65535 - (boards - 1)) return port;
  char why[kMessageBufferSize];
  if (port < 1 || port > 65535) {
    boundedFormat(why, sizeof why, "TS_Port %d is outside its range: 1 to 65535", port);
  } else {
    boundedFormat(why, sizeof why, "TS_Port %d is outside its range: board %d would send on port %d, above 65535",
                  port, boards, port + boards - 1);
  }
  tellRefusal(why, kDefaultTsPort, outcome);
  return kDefaultTsPort;
}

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
  int code = lockRunDirectory();
  if (code == 0) {
    platformSetErrorLogSink(logToMessageLogger);
    // 2 to 5: the banner.
    printf("\n");
    char message[kMessageBufferSize];
    boundedFormat(message, sizeof message, "%s Data Acquisition Program Release %s.%s starting\n",
                  kProgramName, kReleaseMajor, kReleaseMinor);
    tellAndLog(message);
    code = startNetVars();
  }
  if (code == 0) code = startOutputAndMonitoring();
  if (code == 0) code = startBoards();
  // The program ends: PID_EXEC must not name it (nor later another process
  // given the same pid).
  if (code != 0 && gPidStored) assignNetInt(netName("PID_EXEC"), 0, 1, 0);
  return code;
}

const char* dacqRunDirectoryLoss() {
  if (netvarStoreUnlinked()) return "netvars";
  if (eventsFileUnlinked()) return "events";
  if (gLockFd >= 0 && platformFileUnlinked(gLockFd)) return "dacq.lock";
  return nullptr;
}

// The driver watch gave up a call (on the watch thread). A stuck
// acquisition thread is left to the main thread, which sees the refusal
// within a millisecond and ends the run in order. A stuck main thread
// (board set-up, start or stop sequence; no acquisition thread then uses
// the boards) can end nothing in order: the program ends from here.
static void driverCallStuck(bool onMain) {
  if (!onMain) return;
  char line[400];
  boundedFormat(line, sizeof line,
                "zivida-dacq: the board driver was refused (%s); the main thread is stuck in it: "
                "ending", deviceDriverRefusal());
  endAtOnce(line, 1);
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
  // A plugin's calls are watched: one that never returns ends the program.
  if (const DriverPort* p = deviceGetPort(); p != nullptr && p->watched)
    deviceWatchStart(driverCallStuck);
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
