// runcontrol/dispatcher.cpp: the action dispatcher.
//
// INT publishes the statistics; USR1 and USR2 carry an action code in
// EXEC_Action. Each signal's actions are a table of {code, name, action};
// an action checks its own run-state condition and does nothing, silently,
// when it does not hold. After every USR1 and USR2 signal, whatever the
// action did, EXEC_Signal and then EXEC_Action go back to 0: that is the
// answer the run control waits for.
//
// The start order matters: the threads are created while PauseState is 2,
// so they prepare themselves and hold while goBoards programs the boards;
// RunState becomes 2 before PauseState returns to 0, so the released
// threads find the run going. A stop sets RunState to 1 before it clears
// PauseState, so paused threads are released into a stopped run and end;
// only then are the boards stopped.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "acquisition.h"
#include "boardcontrol/boardcontrol.h"
#include "histogram/histogram.h"
#include "monitor/monitor.h"
#include "output/output.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"
#include "transfer/transfer.h"

namespace {

constexpr int kDefaultTsPort = 10305;
// How long a pause request waits for an acquisition thread to answer.
constexpr int64_t kPauseAnswerLimitNs = 5'000'000'000;

struct Action {
  int code;
  const char* name;
  void (*run)(int32_t runStateOnEntry);
};

char* parameter() { return gSettings.live.execParameter; }

// The parameter text as a NUL-terminated copy (the store's string may be
// rewritten by the run control while an action reads it).
void parameterCopy(char* out, size_t size) {
  const char* p = parameter();
  size_t n = strnlen(p, kNetStringSize - 1);
  if (n >= size) n = size - 1;
  memcpy(out, p, n);
  out[n] = '\0';
}

/* USR1 actions ------------------------------------------------------------ */

void actionNone(int32_t) {}

void actionStop(int32_t r) {
  netPut(gSettings.live.state, 1);
  RunState.store(1, std::memory_order_release);
  PauseState.store(0, std::memory_order_release);
  if (r == 2) {
    waitAcquisitionThreads();
    stopBoards();
  }
  // The reports the run folded are all counted when the stop answers.
  foldFlush(true);
}

void actionStart(int32_t r) {
  PauseState.store(0, std::memory_order_release);
  if (r != 1) return;
  // A reset during a run leaves the run's threads to end by themselves
  // (RunState 1, and PauseState 0 above releases paused ones). Join them
  // before new threads take over their boards and channels.
  if (acquisitionThreadsRunning()) waitAcquisitionThreads();
  clearStats();
  int push = 0;
  readNetInt("DACQ_PushEnable", 0, 1, &push);
  setCfg(gSettings.pushEnable, push);
  PauseState.store(2, std::memory_order_release);
  for (int b = 1; b <= kMaxBoards; ++b) FlushRequest[b].store(0, std::memory_order_relaxed);
  // The run's thread layout is read here, before the threads exist, and
  // kept for the whole run (goBoards reads the NetVar again below).
  int layout = 0;
  readNetInt("DACQ_UseReadOutThreads", 0, 1, &layout);
  setCfg(gSettings.useReadOutThreads, layout);
  int32_t run = advanceRunNumber();
  startAcquisitionThreads(layout != 0);
  goBoards();
  setCfg(gSettings.useReadOutThreads, layout);
  runRecordStarted(run);
  netPut(gSettings.live.state, 2);
  RunState.store(2, std::memory_order_release);
  PauseState.store(0, std::memory_order_release);
}

void actionSetup(int32_t r) {
  if (r == 2) return;
  setupBoards();
  initSpectrumTable();
  netPut(gSettings.live.state, 1);
}

void actionReadSpectra(int32_t) {
  char path[kNetStringSize];
  parameterCopy(path, sizeof path);
  readSpectrumDefinitions(path);
}

void actionClearStats(int32_t) { clearStats(); }
void actionReleaseAll(int32_t) { releaseAllSpectra(); }

void actionReset(int32_t) {
  netPut(gSettings.live.state, 1);
  RunState.store(1, std::memory_order_release);
  printf("%s state now Reset\n", kProgramName);
}

void actionDefineSpectrum(int32_t) {
  char text[kNetStringSize];
  parameterCopy(text, sizeof text);
  defineSpectrum(text);
}

void actionReleaseSpectrum(int32_t) {
  char text[kNetStringSize];
  parameterCopy(text, sizeof text);
  releaseSpectrum(text);
}

void actionClearHardware(int32_t) { clearHardwareConfig(); }

/* USR2 actions ------------------------------------------------------------ */

void actionRereadServer(int32_t) {
  readServerName("TS_Server", gSettings.tsServer);
  int port = 0;
  readNetInt("TS_Port", 0, 1, &port);
  setCfg(gSettings.tsPort, port == 0 ? kDefaultTsPort : port);
}

void actionEndOfConfiguration(int32_t) { printf("End of configuration\n"); }

void actionPauseOrResume(int32_t r) {
  if (r != 2) return;
  if (PauseState.load(std::memory_order_acquire) == 2) {
    PauseState.store(0, std::memory_order_release);
    return;
  }
  PauseState.store(1, std::memory_order_release);
  if (!acquisitionThreadsRunning()) {
    // No thread exists to answer: the run is paused at once.
    PauseState.store(2, std::memory_order_release);
    printf("Pause: no acquisition thread is running; the run is paused without handshake\n");
    return;
  }
  int64_t deadline = platformNowNs() + kPauseAnswerLimitNs;
  while (PauseState.load(std::memory_order_acquire) == 1) {
    if (platformNowNs() >= deadline) {
      int32_t expected = 1;
      PauseState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
      printf("Pause: no acquisition thread answered within 5 seconds; the run is paused "
             "without handshake\n");
      return;
    }
  }
}

void actionRawOpen(int32_t) {
  // The name buffer holds 95 characters. A longer name is refused whole
  // rather than cut: the cut name would create (and empty) another file.
  constexpr size_t kRawNameSize = 96;
  char name[kNetStringSize];
  readNetString("RawDataStorage", 0, 1, name, sizeof name);
  int open = strlen(name) < kRawNameSize ? rawStorageOpen(name) : rawStorageOpen(nullptr);
  printf("Raw data storage on %s (%d)\n", name, open);
  if (open) {
    runRecordOpened(name);
  } else {
    runRecordClosed();
  }
}

void actionRawClose(int32_t) {
  rawStorageClose();
  runRecordClosed();
}
void actionVerboseOn(int32_t) { transferSetVerbose(1); }
void actionVerboseOff(int32_t) { transferSetVerbose(0); }

void actionScanTable(int32_t) {
  char text[kNetStringSize];
  parameterCopy(text, sizeof text);
  setScanTable(text);
}

void writeSocketAnswer(int32_t socket) {
  char text[32];
  snprintf(text, sizeof text, "%d", socket);
  memcpy(parameter(), text, strlen(text) + 1);
}

void actionCheckTransport(int32_t) {
  int32_t s = transferGetSocket(1);
  if (transferDefaultMode() == 4 && s == 0) netPut(gSettings.live.txEnable, 0);
  writeSocketAnswer(s);
}

void actionCheckEventBuilder(int32_t) {
  int32_t s = transferGetSocket(1);
  if (cfg(gSettings.ebTransferMode) == 4 && s == 0) netPut(gSettings.live.ebTxEnable, 0);
  writeSocketAnswer(s);
}

// The end of the process: why (console and logger), the end message,
// PID_EXEC 0, then exit with code. The orderly part of an exit is flushing
// what stdio holds and the folded reports still counted; the raw data file
// and the log are written with write(2) and need no flush. Threads and
// boards are not stopped here, so static destructors must not run under
// them: _exit after the flush.
[[noreturn]] void endProcess(const char* why, int code) {
  char message[320];
  boundedFormat(message, sizeof message, "%s", why);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
  boundedFormat(message, sizeof message, "%s Data Acquisition will now terminate", kProgramName);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
  assignNetInt("PID_EXEC", 0, 1, 0);
  foldFlush(true);
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

[[noreturn]] void actionTerminate(int32_t) {
  netPut(gSettings.live.execSignal, 0);
  netPut(gSettings.live.execAction, 0);
  endProcess("Terminated at your request", 16);
}

void actionPauseNow(int32_t r) {
  if (r == 2 && PauseState.load(std::memory_order_acquire) == 0)
    PauseState.store(2, std::memory_order_release);
}

void actionResume(int32_t r) {
  if (r == 2) PauseState.store(0, std::memory_order_release);
}

constexpr Action kUsr1Actions[] = {
    {0, "none", actionNone},
    {1, "stop", actionStop},
    {2, "start", actionStart},
    {3, "set up", actionSetup},
    {4, "read spectrum definitions", actionReadSpectra},
    {5, "none", actionNone},
    {6, "none", actionNone},
    {7, "clear statistics", actionClearStats},
    {8, "release all spectra", actionReleaseAll},
    {9, "reset", actionReset},
    {10, "define spectrum", actionDefineSpectrum},
    {11, "release spectrum", actionReleaseSpectrum},
    {12, "clear hardware configuration", actionClearHardware},
    {13, "none", actionNone},
};

constexpr Action kUsr2Actions[] = {
    {0, "none", actionNone},
    {1, "none", actionNone},
    {2, "none", actionNone},
    {3, "re-read transport-stream server", actionRereadServer},
    {4, "end of configuration", actionEndOfConfiguration},
    {7, "pause with handshake, or resume", actionPauseOrResume},
    {8, "open raw data storage", actionRawOpen},
    {9, "close raw data storage", actionRawClose},
    {13, "transfer verbose on", actionVerboseOn},
    {14, "transfer verbose off", actionVerboseOff},
    {16, "scanning table parameters", actionScanTable},
    {17, "none", actionNone},
    {18, "none", actionNone},
    {20, "check transport-stream connection", actionCheckTransport},
    {21, "check event-builder connection", actionCheckEventBuilder},
    {22, "terminate", actionTerminate},
    {23, "pause without handshake", actionPauseNow},
    {24, "resume", actionResume},
};

template <size_t N>
const Action* findAction(const Action (&table)[N], int code) {
  for (const Action& a : table)
    if (a.code == code) return &a;
  return nullptr;
}

void answer() {
  // Whatever the action wrote (EXEC_Parameter) is visible before the run
  // control sees the answer.
  std::atomic_thread_fence(std::memory_order_release);
  netPut(gSettings.live.execSignal, 0);
  netPut(gSettings.live.execAction, 0);
}

void dispatchUsr1(int32_t code, int32_t runState) {
  if (netGet(gSettings.live.trace) == 1) printf("received SIGUSR1 - action %d\n", code);
  const Action* a = findAction(kUsr1Actions, code);
  if (a == nullptr) {
    printf("Undefined action requested SIGUSR1 (%d)\n", code);
    return;
  }
  a->run(runState);
}

void dispatchUsr2(int32_t code, int32_t runState) {
  if (netGet(gSettings.live.trace) == 1) printf("received SIGUSR2 - action %d\n", code);
  const Action* a = findAction(kUsr2Actions, code);
  if (a == nullptr) {
    printf("Undefined action requested SIGUSR2 (%d)\n", code);
    return;
  }
  a->run(runState);
}

}  // namespace

void endInOrder(const char* why, int code) {
  if (RunState.load(std::memory_order_acquire) == 2) {
    actionStop(2);
  } else if (acquisitionThreadsRunning()) {
    // A reset left a run's threads to end by themselves: they flush first.
    waitAcquisitionThreads();
  }
  rawStorageClose();
  endProcess(why, code);
}

void endOnSignal(int signo) {
  char why[64];
  boundedFormat(why, sizeof why, "Terminated by %s", signo == SIGINT ? "SIGINT" : "SIGTERM");
  endInOrder(why, 128 + signo);
}

void dispatchSignal(int signal) {
  int32_t runState = RunState.load(std::memory_order_acquire);
  switch (signal) {
    case kSignalNone:
      return;
    case kSignalInt:
      publishStats();
      if (netGet(gSettings.live.execSignal) == 1) netPut(gSettings.live.execSignal, 0);
      return;
    case kSignalUsr1:
      dispatchUsr1(netGet(gSettings.live.execAction), runState);
      answer();
      return;
    case kSignalUsr2:
      dispatchUsr2(netGet(gSettings.live.execAction), runState);
      answer();
      return;
    default:
      printf("Unexpected signal received (%d)\n", signal);
      return;
  }
}
