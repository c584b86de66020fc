// runcontrol/dispatcher.cpp: the action dispatcher.
//
// INT publishes the statistics; USR1 and USR2 carry an action code in
// EXEC_Action. The actions and the run states they do their work in are
// the rows of protocol/protocol.h (kActions); here each is bound to what it
// calls. An action whose run state does not hold does nothing, silently on
// the console.
//
// The outcome of every action goes to the run control: when the dispatcher
// takes an action it stores kResultRunning into EXEC_Result; when the
// action is over it writes the sentence (EXEC_ResultText) and then the code
// (EXEC_Result: done, refused in this run state, bad parameter, failed,
// undefined), and only then stores 0 into EXEC_Signal and then EXEC_Action:
// that is the answer the run control waits for. DACQ_Paused follows the
// pause state after every action (1 while a going run is paused).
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
#include "device/device.h"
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
// The longest RawDataStorage name taken (the name buffer holds 95
// characters and the NUL). A longer name is refused whole rather than cut:
// the cut name would name another file.
constexpr size_t kRawNameMax = 95;
static_assert(kOutcomeTextSize == static_cast<size_t>(kNetStringSize),
              "EXEC_ResultText holds an outcome's sentence");

// A set-up has been done since start-up (for the sentence of a refused start).
bool gSetUpDone = false;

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

int highestBoard() {
  int highest = 0;
  for (int b = 1; b <= kMaxBoards; ++b)
    if (gBoards.DeviceHandleTable[b] != kInvalidDeviceHandle) highest = b;
  return highest;
}

/* Outcome and pause state for the run control ----------------------------- */

void publishRunning() { netPut(getNetIntMem(netName("EXEC_Result")), kResultRunning); }

void publishOutcome(const ActionOutcome& o) {
  assignNetString(netName("EXEC_ResultText"), o.text);
  // The sentence is there before the code that tells it is final.
  std::atomic_thread_fence(std::memory_order_release);
  netPut(getNetIntMem(netName("EXEC_Result")), o.result);
}

void publishPaused() {
  bool paused = RunState.load(std::memory_order_acquire) == 2 &&
                PauseState.load(std::memory_order_acquire) == 2;
  netPut(getNetIntMem(netName("DACQ_Paused")), paused ? 1 : 0);
}

/* USR1 actions ------------------------------------------------------------ */

void actionNone(int32_t, ActionOutcome*) {}

// A run's threads have ended (or none ran): its summary, if it went.
void closeRun(ActionOutcome* o) {
  char summary[kOutcomeTextSize];
  if (runRecordStopped(summary, sizeof summary)) outcomeSay(o, kResultDone, "%s", summary);
}

void actionStop(int32_t r, ActionOutcome* o) {
  if (r == 2) runRecordEnding();
  netPut(gLive.state, 1);
  RunState.store(1, std::memory_order_release);
  setPauseState(0);
  if (r == 2) {
    waitAcquisitionThreads();
    // A refused driver is not called again (every call would fail).
    if (!deviceDriverRefused()) stopBoards();
  }
  // A reset left a run's threads to end by themselves: this stop does not
  // wait for them, and the run's summary comes when the next start or the
  // end of the program joins them.
  if (!acquisitionThreadsRunning()) closeRun(o);
  // The reports the run folded are all counted when the stop answers.
  foldFlush(true);
}

// A start refused (the run not ready) still releases a paused run.
void refusedStart(int32_t r, ActionOutcome* o) {
  bool wasPaused = PauseState.load(std::memory_order_acquire) != 0;
  setPauseState(0);
  if (r == 2) {
    outcomeSay(o, kResultRefused, "start refused: a run is going%s; stop it first",
               wasPaused ? " (its pause is ended)" : "");
  } else if (gSetUpDone) {
    outcomeSay(o, kResultRefused,
               "start refused: the run is set up but not reset; reset or stop first");
  } else {
    outcomeSay(o, kResultRefused,
               "start refused: nothing is set up yet; set up, then reset or stop first");
  }
}

// The guarded settings a start takes as they are now, each checked against
// its range (a refusal said, the default used): the live counts and times
// and the server port with the highest board's.
void guardSettingsOfStart(ActionOutcome* refusals) {
  for (const NetVarRow& row : kNetVars) {
    if (!row.range.guarded || row.use != NetUse::Live || row.kind != NetKind::Int) continue;
    int* cell = gLive.*row.place.liveInt;
    int32_t v = netGet(cell);
    int32_t taken = settingTaken(row, v, refusals);
    if (taken != v) netPut(cell, taken);
  }
  int boards = highestBoard();
  setCfg(gSettings.tsPort, tsPortTaken(cfg(gSettings.tsPort), boards, refusals));
}

void actionStart(int32_t, ActionOutcome* o) {
  setPauseState(0);
  // A reset during a run leaves the run's threads to end by themselves
  // (RunState 1, and PauseState 0 above releases paused ones). Join them
  // before new threads take over their boards and channels.
  if (acquisitionThreadsRunning()) waitAcquisitionThreads();
  closeRun(nullptr);
  ActionOutcome refusals;
  clearStats();
  int push = 0;
  readNetInt(netName("DACQ_PushEnable"), 0, 1, &push);
  boardSetPushEnable(settingTaken(*findNetVar("DACQ_PushEnable"), push, &refusals));
  guardSettingsOfStart(&refusals);
  setPauseState(2);
  for (int b = 1; b <= kMaxBoards; ++b) FlushRequest[b].store(0, std::memory_order_relaxed);
  // The run's thread layout is read here, before the threads exist, and
  // kept for the whole run: readout gets this value, also after goBoards
  // has read the NetVar again into its own settings below.
  int layout = 0;
  readNetInt(netName("DACQ_UseReadOutThreads"), 0, 1, &layout);
  ReadoutSettings r = readoutSettings();
  r.useReadOutThreads = layout;
  readoutSetSettings(r);
  int32_t run = advanceRunNumber();
  runRecordStarting();
  int failedBoard = startAcquisitionThreads(layout != 0);
  // The threads are held (PauseState 2) until readout has what goBoards read.
  startBoardsOfRun(layout);
  runRecordStarted(run);
  netPut(gLive.state, 2);
  RunState.store(2, std::memory_order_release);
  setPauseState(0);
  const char* refused = refusals.text[0] != '\0' ? "; " : "";
  if (failedBoard != 0) {
    outcomeSay(o, kResultFailed,
               "run %d started, but the acquisition thread of board %d could not be created%s%s",
               run, failedBoard, refused, refusals.text);
  } else if (highestBoard() == 0) {
    outcomeSay(o, kResultDone, "run %d started without boards: no board was found%s%s", run,
               refused, refusals.text);
  } else {
    outcomeSay(o, kResultDone, "run %d started%s%s", run, refused, refusals.text);
  }
}

void refusedSetup(int32_t, ActionOutcome* o) {
  outcomeSay(o, kResultRefused, "set up refused: a run is going; stop it first");
}

void actionSetup(int32_t, ActionOutcome* o) {
  setUpBoards();
  initSpectrumTable();
  netPut(gLive.state, 1);
  gSetUpDone = true;
  if (highestBoard() == 0) outcomeSay(o, kResultDone, "set up: no board was found");
}

void actionReadSpectra(int32_t, ActionOutcome* o) {
  char path[kNetStringSize];
  parameterCopy(path, sizeof path);
  readSpectrumDefinitions(path, o);
}

void actionClearStats(int32_t, ActionOutcome*) { clearStats(); }
void actionReleaseAll(int32_t, ActionOutcome*) { releaseAllSpectra(); }

void actionReset(int32_t r, ActionOutcome*) {
  if (r == 2) runRecordEnding();
  netPut(gLive.state, 1);
  RunState.store(1, std::memory_order_release);
  printf("%s state now Reset\n", kProgramName);
}

void actionDefineSpectrum(int32_t, ActionOutcome* o) {
  char text[kNetStringSize];
  parameterCopy(text, sizeof text);
  defineSpectrum(text, o);
}

void actionReleaseSpectrum(int32_t, ActionOutcome* o) {
  char text[kNetStringSize];
  parameterCopy(text, sizeof text);
  releaseSpectrum(text, o);
}

void actionClearHardware(int32_t, ActionOutcome*) { clearHardwareConfig(); }

/* USR2 actions ------------------------------------------------------------ */

void actionRereadServer(int32_t, ActionOutcome* o) {
  readServerName(netName("TS_Server"), gSettings.tsServer);
  char name[kNetStringSize];
  readNetString(netName("TS_Server"), 0, 1, name, sizeof name);
  if (gSettings.tsServer[0] == '\0' && name[0] != '\0')
    outcomeSay(o, kResultBadParameter,
               "TS_Server of %zu characters refused: at most %d are taken; no server is used",
               strlen(name), kServerNameSize - 1);
  int port = 0;
  readNetInt(netName("TS_Port"), 0, 1, &port);
  setCfg(gSettings.tsPort, tsPortTaken(port == 0 ? kDefaultTsPort : port, highestBoard(), o));
}

void actionEndOfConfiguration(int32_t, ActionOutcome*) { printf("End of configuration\n"); }

void refusedPause(int32_t, ActionOutcome* o) {
  outcomeSay(o, kResultRefused, "pause refused: no run is going");
}

void actionPauseOrResume(int32_t, ActionOutcome* o) {
  if (PauseState.load(std::memory_order_acquire) == 2) {
    setPauseState(0);
    outcomeSay(o, kResultDone, "run resumed");
    return;
  }
  setPauseState(1);
  if (!acquisitionThreadsRunning()) {
    // No thread exists to answer: the run is paused at once.
    setPauseState(2);
    printf("Pause: no acquisition thread is running; the run is paused without handshake\n");
    outcomeSay(o, kResultDone,
               "run paused without handshake: no acquisition thread is running");
    return;
  }
  int64_t deadline = platformNowNs() + kPauseAnswerLimitNs;
  while (PauseState.load(std::memory_order_acquire) == 1) {
    if (platformNowNs() >= deadline) {
      int32_t expected = 1;
      PauseState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
      printf("Pause: no acquisition thread answered within 5 seconds; the run is paused "
             "without handshake\n");
      outcomeSay(o, kResultDone,
                 "run paused without handshake: no acquisition thread answered within 5 "
                 "seconds");
      return;
    }
  }
  outcomeSay(o, kResultDone, "run paused");
}

void actionRawOpen(int32_t, ActionOutcome* o) {
  char name[kNetStringSize];
  readNetString(netName("RawDataStorage"), 0, 1, name, sizeof name);
  int open = 0;
  if (strlen(name) <= kRawNameMax) {
    open = rawStorageOpen(name, o);
  } else {
    outcomeSay(o, kResultBadParameter,
               "raw data storage name of %zu characters refused: at most %zu are taken",
               strlen(name), kRawNameMax);
    open = rawStorageOpen(nullptr);
  }
  printf("Raw data storage on %s (%d)\n", name, open);
  if (open) {
    runRecordOpened(name);
    outcomeSay(o, kResultDone, "raw data storage on %s", name);
  } else {
    runRecordClosed();
  }
}

void actionRawClose(int32_t, ActionOutcome*) {
  rawStorageClose();
  runRecordClosed();
}
void actionVerboseOn(int32_t, ActionOutcome*) { transferSetVerbose(1); }
void actionVerboseOff(int32_t, ActionOutcome*) { transferSetVerbose(0); }

void actionScanTable(int32_t, ActionOutcome* o) {
  char text[kNetStringSize];
  parameterCopy(text, sizeof text);
  int first = 0;
  if (sscanf(text, "%d", &first) != 1)
    outcomeSay(o, kResultBadParameter,
               "scanning table parameters \"%s\" begin with no number; nothing changed", text);
  setScanTable(text);
}

void writeSocketAnswer(int32_t socket, ActionOutcome* o) {
  char text[32];
  snprintf(text, sizeof text, "%d", socket);
  memcpy(parameter(), text, strlen(text) + 1);
  if (socket == 0) outcomeSay(o, kResultDone, "channel 1 has no connection");
}

void actionCheckTransport(int32_t, ActionOutcome* o) {
  int32_t s = transferGetSocket(1);
  if (transferDefaultMode() == 4 && s == 0) netPut(gLive.txEnable, 0);
  writeSocketAnswer(s, o);
}

void actionCheckEventBuilder(int32_t, ActionOutcome* o) {
  int32_t s = transferGetSocket(1);
  if (cfg(gSettings.ebTransferMode) == 4 && s == 0) netPut(gLive.ebTxEnable, 0);
  writeSocketAnswer(s, o);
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
  // Nothing is paused once the program has ended: a run control must not
  // find the run paused afterwards.
  assignNetInt(netName("DACQ_Paused"), 0, 1, 0);
  assignNetInt(netName("PID_EXEC"), 0, 1, 0);
  foldFlush(true);
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

[[noreturn]] void actionTerminate(int32_t, ActionOutcome* o) {
  publishOutcome(*o);
  netPut(gLive.execSignal, 0);
  netPut(gLive.execAction, 0);
  endProcess("Terminated at your request", 16);
}

void actionPauseNow(int32_t, ActionOutcome* o) {
  if (PauseState.load(std::memory_order_acquire) == 0) {
    setPauseState(2);
    outcomeSay(o, kResultDone, "run paused without handshake");
  } else {
    outcomeSay(o, kResultRefused, "pause without handshake refused: the run is paused already");
  }
}

void refusedPauseNow(int32_t, ActionOutcome* o) {
  outcomeSay(o, kResultRefused, "pause without handshake refused: no run is going");
}

void actionResume(int32_t, ActionOutcome* o) {
  bool wasPaused = PauseState.load(std::memory_order_acquire) != 0;
  setPauseState(0);
  outcomeSay(o, kResultDone, wasPaused ? "run resumed" : "the run was not paused");
}

void refusedResume(int32_t, ActionOutcome* o) {
  outcomeSay(o, kResultRefused, "resume refused: no run is going");
}

using ActionFn = void (*)(int32_t runStateOnEntry, ActionOutcome* outcome);

// What each action of kActions calls: run when its run state holds, else
// refused (which says why in the outcome; null: an action that runs in
// every state). In the order of ActionId.
struct Binding {
  ActionId id;
  ActionFn run;
  ActionFn refused;
};
constexpr Binding kBindings[] = {
    {ActionId::None, actionNone, nullptr},
    {ActionId::Stop, actionStop, nullptr},
    {ActionId::Start, actionStart, refusedStart},
    {ActionId::Setup, actionSetup, refusedSetup},
    {ActionId::ReadSpectra, actionReadSpectra, nullptr},
    {ActionId::ClearStats, actionClearStats, nullptr},
    {ActionId::ReleaseAll, actionReleaseAll, nullptr},
    {ActionId::Reset, actionReset, nullptr},
    {ActionId::DefineSpectrum, actionDefineSpectrum, nullptr},
    {ActionId::ReleaseSpectrum, actionReleaseSpectrum, nullptr},
    {ActionId::ClearHardware, actionClearHardware, nullptr},
    {ActionId::RereadServer, actionRereadServer, nullptr},
    {ActionId::EndOfConfiguration, actionEndOfConfiguration, nullptr},
    {ActionId::PauseOrResume, actionPauseOrResume, refusedPause},
    {ActionId::RawOpen, actionRawOpen, nullptr},
    {ActionId::RawClose, actionRawClose, nullptr},
    {ActionId::VerboseOn, actionVerboseOn, nullptr},
    {ActionId::VerboseOff, actionVerboseOff, nullptr},
    {ActionId::ScanTable, actionScanTable, nullptr},
    {ActionId::CheckTransport, actionCheckTransport, nullptr},
    {ActionId::CheckEventBuilder, actionCheckEventBuilder, nullptr},
    {ActionId::Terminate, actionTerminate, nullptr},
    {ActionId::PauseNow, actionPauseNow, refusedPauseNow},
    {ActionId::Resume, actionResume, refusedResume},
};
constexpr bool bindingsInOrder() {
  if (std::size(kBindings) != static_cast<size_t>(ActionId::Count)) return false;
  for (size_t i = 0; i < std::size(kBindings); ++i)
    if (static_cast<size_t>(kBindings[i].id) != i) return false;
  return true;
}
static_assert(bindingsInOrder(), "kBindings: one row per ActionId, in its order");
// Every action that does not run in every state says why it was refused.
constexpr bool refusalsSaid() {
  for (const ActionRow& a : kActions)
    if (a.when != RunWhen::Always && kBindings[static_cast<size_t>(a.id)].refused == nullptr)
      return false;
  return true;
}
static_assert(refusalsSaid(), "an action refused in some run state has no refusal");

void answer() {
  // Whatever the action wrote (EXEC_Parameter) is visible before the run
  // control sees the answer.
  std::atomic_thread_fence(std::memory_order_release);
  netPut(gLive.execSignal, 0);
  netPut(gLive.execAction, 0);
}

// USR1 or USR2 with the code of EXEC_Action: the action and its outcome.
void dispatchAction(int signal, int32_t code, int32_t runState, ActionOutcome* o) {
  if (netGet(gLive.trace) == 1)
    printf("received SIG%s - action %d\n", signalSuffix(signal), code);
  const ActionRow* a = findAction(signal, code);
  if (a == nullptr) {
    printf("Undefined action requested SIG%s (%d)\n", signalSuffix(signal), code);
    outcomeSay(o, kResultUndefined, "action %d of SIG%s is undefined", code,
               signalSuffix(signal));
    return;
  }
  const Binding& b = kBindings[static_cast<size_t>(a->id)];
  if (actionMayRun(a->when, runState)) {
    b.run(runState, o);
  } else if (b.refused != nullptr) {
    b.refused(runState, o);
  }
}

}  // namespace

void endInOrder(const char* why, int code) {
  if (RunState.load(std::memory_order_acquire) == 2) {
    actionStop(2, nullptr);
  } else if (acquisitionThreadsRunning()) {
    // A reset left a run's threads to end by themselves: they flush first.
    waitAcquisitionThreads();
    closeRun(nullptr);
  }
  rawStorageClose();
  endProcess(why, code);
}

void endAtOnce(const char* why, int code) { endProcess(why, code); }

void dispatcherResetForTest() { gSetUpDone = false; }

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
    case kSignalUsr2: {
      publishRunning();
      ActionOutcome outcome;
      dispatchAction(signal, netGet(gLive.execAction), runState, &outcome);
      publishPaused();
      publishOutcome(outcome);
      answer();
      return;
    }
    default:
      printf("Unexpected signal received (%d)\n", signal);
      return;
  }
}
