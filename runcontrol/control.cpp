// runcontrol/control.cpp: the signal events and the main thread's control
// loop.
//
// The run control asks for work by setting one of three named auto-reset
// events, "Sig<pid>_INT", "Sig<pid>_USR1" and "Sig<pid>_USR2", after putting
// an action code into EXEC_Action. The loop counts DACQ_Alive, waits at most
// 1 ms for an event and hands the signal to the dispatcher.
#include <cstdio>
#include <unistd.h>

#include "platform/platform.h"
#include "runcontrol/runcontrol.h"
#include "services/settings.h"

namespace {

constexpr int kSignalWaitMs = 1;
int gSignalEvents[3] = {-1, -1, -1};  // INT, USR1, USR2; main thread only

}  // namespace

void createSignalEvents() {
  static const char* const kSuffix[3] = {"INT", "USR1", "USR2"};
  static const char* const kWhat[3] = {"Creating event SigINT", "Creating event SigUSR1",
                                       "Creating event SigUSR2"};
  printf("Creating Signal Events\n");
  bool all = true;
  for (int i = 0; i < 3; ++i) {
    char name[64];
    snprintf(name, sizeof name, "Sig%d_%s", static_cast<int>(getpid()), kSuffix[i]);
    gSignalEvents[i] = eventCreate(name);
    if (gSignalEvents[i] < 0) {
      reportSystemError(kWhat[i]);
      all = false;
    }
  }
  printf(all ? "Done\n" : "Finished with errors\n");
}

int waitForSignal() {
  int which = eventWaitAny(gSignalEvents, 3, kSignalWaitMs);
  if (which == kEventTimeout) return kSignalNone;
  if (which == kEventFailed) {
    reportSystemError("wait error");
    return kSignalNone;
  }
  return which + 1;
}

void controlLoop() {
  for (;;) {
    if (int signo = pendingEndSignal(); signo != 0) endOnSignal(signo);
    foldFlush(false);
    netAdd(gSettings.live.alive, 1);
    if (netGet(gSettings.live.trace) > 1) printf("waiting for signal\n");
    int signal = waitForSignal();
    dispatchSignal(signal);
    if (netGet(gSettings.live.trace) > 1) printf("received signal %d.\n", signal);
    platformYield();
  }
}
