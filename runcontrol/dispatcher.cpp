// runcontrol/dispatcher.cpp: the action dispatcher.
//
// INT publishes the statistics; USR1 and USR2 carry an action code in
// EXEC_Action. The actions and the run states they do their work in are
// the rows of protocol/protocol.h (kActions); here each is bound to what it
// calls. An action whose run state does not hold does nothing, silently.
// After every USR1 and USR2 signal, whatever the action did, EXEC_Signal
// and then EXEC_Action go back to 0: that is the answer the run control
// waits for.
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
#include <iterator>

#include "acquisition.h"
#include "boardcontrol/boardcontrol.h"
#include "histogram/histogram.h"
#include "monitor/monitor.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "readout/readout.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"
#include "transfer/transfer.h"

namespace {

// How long a pause request waits for an acquisition thread to answer.
constexpr int64_t kPauseAnswerLimitNs = 5'000'000'000;

char* parameter() { return gLive.execParameter; }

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
  netPut(gLive.state, 1);
  RunState.store(1, std::memory_order_release);
  setPauseState(0);
  if (r == 2) {
    waitAcquisitionThreads();
    stopBoards();
  }
  // The reports the run folded are all counted when the stop answers.
  foldFlush(true);
}

// A start refused (the run not ready) still releases a paused run.
void releasePause(int32_t) { setPauseState(0); }

void actionStart(int32_t) {
  setPauseState(0);
  // A reset during a run leaves the run's threads to end by themselves
  // (RunState 1, and PauseState 0 above releases paused ones). Join them
  // before new threads take over their boards and channels.
  if (acquisitionThreadsRunning()) waitAcquisitionThreads();
  clearStats();
  int push = 0;
  readNetInt("DACQ_PushEnable", 0, 1, &push);
  boardSetPushEnable(push);
  setPauseState(2);
  for (int b = 1; b <= kMaxBoards; ++b) FlushRequest[b].store(0, std::memory_order_relaxed);
  // The run's thread layout is read here, before the threads exist, and
  // kept for the whole run: readout gets this value, also after goBoards
  // has read the NetVar again into its own settings below.
  int layout = 0;
  readNetInt("DACQ_UseReadOutThreads", 0, 1, &layout);
  ReadoutSettings r = readoutSettings();
  r.useReadOutThreads = layout;
  readoutSetSettings(r);
  int32_t run = advanceRunNumber();
  startAcquisitionThreads(layout != 0);
  // The threads are held (PauseState 2) until readout has what goBoards read.
  startBoardsOfRun(layout);
  runRecordStarted(run);
  netPut(gLive.state, 2);
  RunState.store(2, std::memory_order_release);
  setPauseState(0);
}

void actionSetup(int32_t) {
  setUpBoards();
  initSpectrumTable();
  netPut(gLive.state, 1);
}

void actionReadSpectra(int32_t) {
  char path[kNetStringSize];
  parameterCopy(path, sizeof path);
  readSpectrumDefinitions(path);
}

void actionClearStats(int32_t) { clearStats(); }
void actionReleaseAll(int32_t) { releaseAllSpectra(); }

void actionReset(int32_t) {
  netPut(gLive.state, 1);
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
  readServerName(netName("TS_Server"), gSettings.tsServer);
  int port = 0;
  readNetInt(netName("TS_Port"), 0, 1, &port);
  setCfg(gSettings.tsPort, tsPortTaken(port == 0 ? kDefaultTsPort : port, 1));
}

void actionEndOfConfiguration(int32_t) { printf("End of configuration\n"); }

void actionPauseOrResume(int32_t) {
  if (PauseState.load(std::memory_order_acquire) == 2) {
    setPauseState(0);
    return;
  }
  setPauseState(1);
  if (!acquisitionThreadsRunning()) {
    // No thread exists to answer: the run is paused at once.
    setPauseState(2);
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
  if (transferDefaultMode() == 4 && s == 0) netPut(gLive.txEnable, 0);
  writeSocketAnswer(s);
}

void actionCheckEventBuilder(int32_t) {
  int32_t s = transferGetSocket(1);
  if (cfg(gSettings.ebTransferMode) == 4 && s == 0) netPut(gLive.ebTxEnable, 0);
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
  netPut(gLive.execSignal, 0);
  netPut(gLive.execAction, 0);
  endProcess("Terminated at your request", 16);
}

void actionPauseNow(int32_t) {
  if (PauseState.load(std::memory_order_acquire) == 0) setPauseState(2);
}

void actionResume(int32_t) { setPauseState(0); }

using ActionFn = void (*)(int32_t runStateOnEntry);

// What each action of kActions calls: run when its run state holds, else
// refused (null: nothing). In the order of ActionId.
struct Binding {
  ActionId id;
  ActionFn run;
  ActionFn refused;
};
constexpr Binding kBindings[] = {
    {ActionId::None, actionNone, nullptr},
    {ActionId::Stop, actionStop, nullptr},
    {ActionId::Start, actionStart, releasePause},
    {ActionId::Setup, actionSetup, nullptr},
    {ActionId::ReadSpectra, actionReadSpectra, nullptr},
    {ActionId::ClearStats, actionClearStats, nullptr},
    {ActionId::ReleaseAll, actionReleaseAll, nullptr},
    {ActionId::Reset, actionReset, nullptr},
    {ActionId::DefineSpectrum, actionDefineSpectrum, nullptr},
    {ActionId::ReleaseSpectrum, actionReleaseSpectrum, nullptr},
    {ActionId::ClearHardware, actionClearHardware, nullptr},
    {ActionId::RereadServer, actionRereadServer, nullptr},
    {ActionId::EndOfConfiguration, actionEndOfConfiguration, nullptr},
    {ActionId::PauseOrResume, actionPauseOrResume, nullptr},
    {ActionId::RawOpen, actionRawOpen, nullptr},
    {ActionId::RawClose, actionRawClose, nullptr},
    {ActionId::VerboseOn, actionVerboseOn, nullptr},
    {ActionId::VerboseOff, actionVerboseOff, nullptr},
    {ActionId::ScanTable, actionScanTable, nullptr},
    {ActionId::CheckTransport, actionCheckTransport, nullptr},
    {ActionId::CheckEventBuilder, actionCheckEventBuilder, nullptr},
    {ActionId::Terminate, actionTerminate, nullptr},
    {ActionId::PauseNow, actionPauseNow, nullptr},
    {ActionId::Resume, actionResume, nullptr},
};
constexpr bool bindingsInOrder() {
  if (std::size(kBindings) != static_cast<size_t>(ActionId::Count)) return false;
  for (size_t i = 0; i < std::size(kBindings); ++i)
    if (static_cast<size_t>(kBindings[i].id) != i) return false;
  return true;
}
static_assert(bindingsInOrder(), "kBindings: one row per ActionId, in its order");

void answer() {
  // Whatever the action wrote (EXEC_Parameter) is visible before the run
  // control sees the answer.
  std::atomic_thread_fence(std::memory_order_release);
  netPut(gLive.execSignal, 0);
  netPut(gLive.execAction, 0);
}

// USR1 or USR2 with the code of EXEC_Action.
void dispatchAction(int signal, int32_t code, int32_t runState) {
  if (netGet(gLive.trace) == 1)
    printf("received SIG%s - action %d\n", signalSuffix(signal), code);
  const ActionRow* a = findAction(signal, code);
  if (a == nullptr) {
    printf("Undefined action requested SIG%s (%d)\n", signalSuffix(signal), code);
    return;
  }
  const Binding& b = kBindings[static_cast<size_t>(a->id)];
  if (actionMayRun(a->when, runState)) {
    b.run(runState);
  } else if (b.refused != nullptr) {
    b.refused(runState);
  }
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
      if (netGet(gLive.execSignal) == 1) netPut(gLive.execSignal, 0);
      return;
    case kSignalUsr1:
    case kSignalUsr2:
      dispatchAction(signal, netGet(gLive.execAction), runState);
      answer();
      return;
    default:
      printf("Unexpected signal received (%d)\n", signal);
      return;
  }
}
