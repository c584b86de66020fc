// runcontrol/signals.cpp: SIGINT and SIGTERM, the way a lab ends the
// program from a terminal or a service manager.
//
// Both signals are blocked in every thread (the mask is set before the
// first thread exists and inherited) and taken by one thread of their own
// in sigwait. The first one is handed to the control loop, which ends the
// program in order: a running run is stopped as the stop action stops it
// (every staged event flushed, channels closed, boards stopped), the raw
// data storage file is closed, and the process ends with 128 + the signal
// number. A second one, while that goes on, ends the process at once with
// the same code: the way out when the orderly end itself is stuck.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/platform.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

std::atomic<int> gEndSignal{0};  // the first SIGINT/SIGTERM taken, 0 before

const char* signalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

void endSignalThread(void* arg) {
  sigset_t* set = static_cast<sigset_t*>(arg);
  for (;;) {
    int signo = 0;
    if (sigwait(set, &signo) != 0) continue;
    char message[160];
    if (gEndSignal.load() == 0) {
      boundedFormat(message, sizeof message,
                    "%s received - the program ends once the run is stopped (a second signal "
                    "ends it at once)",
                    signalName(signo));
      printf("%s\n", message);
      msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
      gEndSignal.store(signo);
      continue;
    }
    boundedFormat(message, sizeof message, "%s received again - the program ends at once",
                  signalName(signo));
    printf("%s\n", message);
    msgDefineMessage(0, kMsgSourceProgram, kMsgClassError, 0, message);
    foldFlush(true);
    assignNetInt(netName("PID_EXEC"), 0, 1, 0);
    fflush(stdout);
    fflush(stderr);
    _exit(128 + signo);
  }
}

}  // namespace

int startEndSignalThread() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return platformThreadCreate(endSignalThread, &set) != nullptr ? 0 : -1;
}

int pendingEndSignal() { return gEndSignal.load(std::memory_order_relaxed); }
