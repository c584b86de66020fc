// runcontrol/control.cpp: the signal events and the main thread's control
// loop.
//
// The run control asks for work by setting one of three named auto-reset
// events, "Sig<pid>_INT", "Sig<pid>_USR1" and "Sig<pid>_USR2", after putting
// an action code into EXEC_Action. The loop counts DACQ_Alive, waits at most
// 1 ms for an event and hands the signal to the dispatcher.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "histogram/histogram.h"
#include "platform/platform.h"
#include "runcontrol/runcontrol.h"
#include "services/livevars.h"
#include "services/services.h"

namespace {

constexpr int kSignalWaitMs = 1;
int gSignalEvents[kSignalCount] = {-1, -1, -1};  // INT, USR1, USR2; main thread only

// Spectra whose file was shrunk under the program: their mapping now holds
// zero pages (services/spectrum.cpp); each is reported, and the entries of
// the spectrum table that use it are released. A mapping of the statistics
// thread ("Stat", "Rate") is not the table's: it stays, on its zero pages,
// until that thread lets it go.
void releaseShrunkSpectra() {
  for (const FaultedSpectrum& f : sasTakeFaultedSpectra()) {
    char line[160];
    boundedFormat(line, sizeof line,
                  "Spectrum %s was shrunk under the program (its file no longer covers its "
                  "cells); released\n",
                  f.name.c_str());
    consoleWrite(line, strlen(line));
    msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, line);
    releaseSpectrumMapping(f.cells);
  }
}

}  // namespace

bool createSignalEvents() {
  static const char* const kWhat[kSignalCount] = {"Creating event SigINT", "Creating event SigUSR1",
                                       "Creating event SigUSR2"};
  printf("Creating Signal Events\n");
  bool all = true;
  for (int i = 0; i < kSignalCount; ++i) {
    char name[64];
    signalEventName(name, sizeof name, static_cast<int>(getpid()), kSignalInt + i);
    gSignalEvents[i] = eventCreate(name);
    if (gSignalEvents[i] < 0) {
      reportSystemError(kWhat[i]);
      all = false;
    }
  }
  printf(all ? "Done\n" : "Finished with errors\n");
  return all;
}

namespace {

constexpr int kWaitRetryMs = 100;  // pause after a failed wait
bool gWaitFailing = false;         // the last wait failed (reported once)

// After a time-out: the run directory must still hold the program's files;
// a removed store or lock file would let a second program start beside
// this one, so this one ends instead, in order: a running run is stopped
// (its staged events sent, its boards stopped) and the raw file closed.
// A store or events file shrunk under the program (by anyone who may
// write it) no longer reaches the run control: the program says so and
// ends the same way.
void checkRunDirectory() {
  netvarKeepImage();
  // A board driver that broke its contract (wrote past a buffer, or a call
  // that never returned) is refused for the rest of the process: the run
  // is stopped and the program ends in order.
  if (deviceDriverRefused()) {
    char line[400];
    boundedFormat(line, sizeof line, "zivida-dacq: the board driver was refused (%s); ending",
                  deviceDriverRefusal());
    endInOrder(line, 1);
  }
  const char* lost = dacqRunDirectoryLoss();
  const char* shrunk = netvarStoreShrunk() ? "netvars" : eventsFileShrunk() ? "events" : nullptr;
  if (lost == nullptr && shrunk != nullptr) {
    char line[256];
    boundedFormat(line, sizeof line,
                  "zivida-dacq: %s in the run directory %s was shrunk under the program; it no "
                  "longer reaches the run control: ending",
                  shrunk, platformHome().c_str());
    endInOrder(line, 1);
  }
  if (lost == nullptr) return;
  char line[256];
  boundedFormat(line, sizeof line,
                "zivida-dacq: %s was removed from the run directory %s; ending, so that no "
                "second zivida-dacq runs beside this one",
                lost, platformHome().c_str());
  endInOrder(line, 1);
}

}  // namespace

int waitForSignal() {
  int which = eventWaitAny(gSignalEvents, kSignalCount, kSignalWaitMs);
  if (which == kEventTimeout) {
    gWaitFailing = false;
    checkRunDirectory();
    return kSignalNone;
  }
  if (which == kEventFailed) {
    // Reported once, then retried after a pause: a wait that keeps failing
    // must neither flood the log nor spin.
    if (!gWaitFailing) reportSystemError("wait error");
    gWaitFailing = true;
    checkRunDirectory();
    platformSleepMs(kWaitRetryMs);
    return kSignalNone;
  }
  gWaitFailing = false;
  return kSignalInt + which;
}

void controlLoop() {
  for (;;) {
    if (int signo = pendingEndSignal(); signo != 0) endOnSignal(signo);
    foldFlush(false);
    netAdd(gLive.alive, 1);
    if (netGet(gLive.trace) > 1) printf("waiting for signal\n");
    int signal = waitForSignal();
    dispatchSignal(signal);
    if (netGet(gLive.trace) > 1) printf("received signal %d.\n", signal);
    releaseShrunkSpectra();
    platformYield();
  }
}
