// runcontrol/acquisition.cpp: the acquisition threads.
//
// A start creates one thread per present board (DACQ_UseReadOutThreads not
// 0) or one thread for all boards, which stages every board's data as one
// stream under BoardIndex 1. Each thread opens its board's transfer channel,
// prepares its state and holds while PauseState is 2; the start action
// releases it once the boards are programmed. A pass: arm once, serve a
// flush request, poll, decode one trace per board, histogram the staged
// event and hand it to the output buffer. The thread ends by itself when
// RunState leaves 2, after flushing what is left and closing its channel.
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
#include "services/settings.h"
#include "transfer/transfer.h"

AcquisitionThreads gAcquisition;

namespace {

constexpr int kConsoleLine = 256;  // bounded console lines: 255 characters

bool present(int b) { return gBoards.DeviceHandleTable[b] != kInvalidDeviceHandle; }

// The boards a thread serves: its own with one thread per board, every
// present board with one thread for all.
template <typename F>
void forEachServed(const ThreadArgument& arg, F&& f) {
  if (arg.perBoard) {
    f(arg.board);
    return;
  }
  for (int b = 1; b <= kMaxBoards; ++b)
    if (present(b)) f(b);
}

void threadStart(ThreadArgument& arg) {
  const int B = arg.board;
  if (arg.perBoard)
    consoleWriteBounded(kConsoleLine, "Starting acquisition loop for board %d\n", B);
  else
    consoleWriteBounded(kConsoleLine, "Starting acquisition loop\n");
  openBoardTransfer(arg.server, arg.port, B);
  if (gOutput.OutputActive[B].load(std::memory_order_acquire)) {
    gOutput.PendingEvents[B].store(0, std::memory_order_relaxed);
    gOutput.OutputFill[B].store(0, std::memory_order_relaxed);
    if (netGet(gSettings.live.trace) == 1)
      printf("xfer_event for event of length %d - output buffer contains %d\n",
             gStaging.EventLength[B], 0);
  }
  forEachServed(arg, [](int b) {
    gStaging.EventCount[b] = 0;
    gAcquisition.BoardArmed[b].store(0, std::memory_order_relaxed);
    emptySortRings(b);
  });
}

// Holds while paused; answers a pause request. Returns false when the run
// is no longer going.
bool holdAndCheckRun() {
  // A plain load first: the pause cell is read by every thread in every
  // pass, and a locked operation on it would bounce its cache line.
  if (PauseState.load(std::memory_order_acquire) == 1) {
    int32_t expected = 1;
    PauseState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
  }
  while (PauseState.load(std::memory_order_acquire) == 2) {
    // Tested again at once, without sleeping, so a resume is taken at once;
    // the pause instruction only spares the sibling hyper-thread.
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return RunState.load(std::memory_order_acquire) == 2;
}

// Arming. Returns false when the pass must start again (one thread per
// board: not every present board's thread has made a pass yet).
bool armBoards(const ThreadArgument& arg) {
  if (arg.perBoard) {
    for (int b = 1; b <= kMaxBoards; ++b)
      if (present(b) && gAcquisition.ThreadStarted[b].load(std::memory_order_acquire) == 0)
        return false;
    if (gAcquisition.BoardArmed[arg.board].load(std::memory_order_relaxed) == 0) {
      armBoard(arg.board);
      gAcquisition.BoardArmed[arg.board].store(1, std::memory_order_relaxed);
    }
    return true;
  }
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (present(b) && gAcquisition.BoardArmed[b].load(std::memory_order_relaxed) == 0) {
      armBoard(b);
      gAcquisition.BoardArmed[b].store(1, std::memory_order_relaxed);
    }
  }
  return true;
}

void serveFlushRequest(int B) {
  if (FlushRequest[B].load(std::memory_order_acquire) != 1) return;
  if (gOutput.OutputActive[B].load(std::memory_order_acquire) &&
      RunState.load(std::memory_order_acquire) != 1 &&
      gOutput.FlushBusy[B].load(std::memory_order_relaxed) == 0)
    xfer_block(B);
  FlushRequest[B].store(0, std::memory_order_relaxed);
}

// One pass after the hold. Returns when the next pass should begin.
void pass(const ThreadArgument& arg) {
  const int B = arg.board;
  // Shared cells are written only when their value changes, so that the
  // threads of a run do not keep taking each other's cache lines.
  int32_t debug = netGet(gSettings.live.debugMode3);
  if (DebugLevel.load(std::memory_order_relaxed) != debug)
    DebugLevel.store(debug, std::memory_order_relaxed);
  if (gAcquisition.ThreadStarted[B].load(std::memory_order_relaxed) != 1)
    gAcquisition.ThreadStarted[B].store(1, std::memory_order_release);
  if (!armBoards(arg)) return;
  statsAdd(kStatLoopPasses);
  serveFlushRequest(B);

  if (arg.perBoard) {
    if (pollBoard(B) == 0) {
      platformYield();
      return;
    }
  } else {
    // A board refused at the start (its trace length cannot be decoded) is
    // left out of the polling and the readout.
    bool any = false;
    for (int b = 1; b <= kMaxBoards; ++b)
      if (boardInRun(b) && pollBoard(b) == 1) any = true;
    if (!any) {
      platformYield();
      return;
    }
  }

  gStaging.StagedLength[B] = 0;
  if (arg.perBoard) {
    if (dacq_readout(B) == 0) {
      statsAdd(kStatPassNoOutput);
      return;
    }
  } else {
    for (int b = 1; b <= kMaxBoards; ++b)
      if (boardInRun(b)) dacq_readout(b);
  }
  if (gStaging.StagedLength[B] == 0) {
    statsAdd(kStatPassNoOutputDecoded);
    statsAdd(kStatPassNoOutput);
    return;
  }
  statsAdd(kStatPassOutput);
  forEachServed(arg, [](int b) { gStaging.EventCount[b] += 1; });
  gStaging.EventLength[B] = gStaging.StagedLength[B];

  if (cfg(gSettings.formatOption) == 4)
    histogramFormat4(B);
  else
    histogramFormat3(B);
  if (netGet(gSettings.live.txEnable) != 0 && cfg(gSettings.scanTable) != 2) xfer_event(B, 0);
}

void threadEnd(const ThreadArgument& arg) {
  const int B = arg.board;
  if (gOutput.OutputActive[B].load(std::memory_order_acquire) &&
      netGet(gSettings.live.trace) == 1)
    printf("xfer_event for event of length %d - output buffer contains %d\n",
           gStaging.EventLength[B], gOutput.OutputFill[B].load(std::memory_order_relaxed));
  xfer_block(B);
  if (netGet(gSettings.live.txEnable) != 0) platformSleepMs(1000);
  closeBoardTransfer(B);
  if (arg.perBoard)
    consoleWriteBounded(kConsoleLine, "Ending acquisition loop for board %d\n", B);
  else
    consoleWriteBounded(kConsoleLine, "Ending acquisition loop\n");
}

}  // namespace

void acquisitionThread(void* raw) {
  ThreadArgument& arg = *static_cast<ThreadArgument*>(raw);
  threadStart(arg);
  while (holdAndCheckRun()) pass(arg);
  threadEnd(arg);
}

void startAcquisitionThreads(bool perBoard) {
  const int n = perBoard ? kMaxBoards : 1;
  for (int b = 1; b <= n; ++b) {
    if (!present(b)) continue;
    ThreadArgument& arg = gAcquisition.argument[b];
    arg.board = b;
    arg.perBoard = perBoard;
    // The thread gets its own copy of the server address: the run control
    // may re-read TS_Server while the thread connects.
    memcpy(arg.server, gSettings.tsServer, sizeof arg.server);
    arg.server[sizeof arg.server - 1] = '\0';
    arg.port = cfg(gSettings.tsPort);
    gAcquisition.ThreadStarted[b].store(0, std::memory_order_relaxed);
    gOutput.OutputActive[b].store(1, std::memory_order_release);
    PlatformThread* t = platformThreadCreate(acquisitionThread, &arg);
    if (t == nullptr) {
      reportSystemErrorToConsole("CreateThread");
      gOutput.OutputActive[b].store(0, std::memory_order_release);
      continue;
    }
    gAcquisition.handle[b] = t;
    if (platformThreadSetPriority(t, ThreadPriority::OneStepBelow) != 0)
      reportSystemErrorToConsole("SetThreadPriority");
  }
}

void waitAcquisitionThreads() {
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (!gOutput.OutputActive[b].load(std::memory_order_acquire)) continue;
    if (gAcquisition.handle[b] && platformThreadJoin(gAcquisition.handle[b]) != 0)
      reportSystemErrorToConsole("WaitForMultipleObjects");
    gAcquisition.handle[b] = nullptr;
    gOutput.OutputActive[b].store(0, std::memory_order_release);
  }
}

bool acquisitionThreadsRunning() {
  for (int b = 1; b <= kMaxBoards; ++b)
    if (gAcquisition.handle[b] != nullptr) return true;
  return false;
}
