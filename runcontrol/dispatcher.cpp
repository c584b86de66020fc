// runcontrol/dispatcher.cpp: the action dispatcher.
//
// INT publishes the statistics; USR1 and USR2 carry an action code in
// EXEC_Action. Each signal's actions are a table of {code, name, action};
// an action checks its own run-state condition and does nothing, silently,
// when it does not hold. After every USR1 and USR2 signal, whatever the
// action did, EXEC_Signal and then EXEC_Action go back to 0: that is the
// answer the run control waits for.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "monitor/monitor.h"
#include "platform/platform.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

struct Action {
  int code;
  const char* name;
  void (*run)(int32_t runStateOnEntry);
};

void actionNone(int32_t) {}

void actionReset(int32_t) {
  netPut(gSettings.live.state, 1);
  RunState.store(1, std::memory_order_release);
  printf("%s state now Reset\n", kProgramName);
}

[[noreturn]] void actionTerminate(int32_t) {
  char message[160];
  boundedFormat(message, sizeof message, "Terminated at your request");
  netPut(gSettings.live.execSignal, 0);
  netPut(gSettings.live.execAction, 0);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
  boundedFormat(message, sizeof message, "%s Data Acquisition will now terminate", kProgramName);
  printf("%s\n", message);
  msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
  assignNetInt("PID_EXEC", 0, 1, 0);
  // The orderly part of an exit is flushing what stdio holds; the raw data
  // file and the log are written with write(2) and need no flush. Threads
  // are not stopped first, so static destructors must not run under them.
  fflush(stdout);
  fflush(stderr);
  _exit(16);
}

void actionEndOfConfiguration(int32_t) { printf("End of configuration\n"); }

void actionClearStats(int32_t) { clearStats(); }

constexpr Action kUsr1Actions[] = {
    {0, "none", actionNone},
    {7, "clear statistics", actionClearStats},
    {9, "reset", actionReset},
};

constexpr Action kUsr2Actions[] = {
    {0, "none", actionNone},
    {4, "end of configuration", actionEndOfConfiguration},
    {22, "terminate", actionTerminate},
};

constexpr int kUsr1Highest = 13;
constexpr int kUsr2Highest = 24;
// USR2 codes inside 0 to 24 that have no action.
constexpr int kUsr2Undefined[] = {5, 6, 10, 11, 12, 15, 19};

template <size_t N>
const Action* findAction(const Action (&table)[N], int code) {
  for (const Action& a : table)
    if (a.code == code) return &a;
  return nullptr;
}

void answer() {
  netPut(gSettings.live.execSignal, 0);
  netPut(gSettings.live.execAction, 0);
}

void dispatchUsr1(int32_t code, int32_t runState) {
  if (netGet(gSettings.live.trace) == 1) printf("received SIGUSR1 - action %d\n", code);
  if (code < 0 || code > kUsr1Highest) {
    printf("Undefined action requested SIGUSR1 (%d)\n", code);
    return;
  }
  if (const Action* a = findAction(kUsr1Actions, code)) a->run(runState);
}

void dispatchUsr2(int32_t code, int32_t runState) {
  if (netGet(gSettings.live.trace) == 1) printf("received SIGUSR2 - action %d\n", code);
  bool undefined = code < 0 || code > kUsr2Highest;
  for (int u : kUsr2Undefined) undefined = undefined || code == u;
  if (undefined) {
    printf("Undefined action requested SIGUSR2 (%d)\n", code);
    return;
  }
  if (const Action* a = findAction(kUsr2Actions, code)) a->run(runState);
}

}  // namespace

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
