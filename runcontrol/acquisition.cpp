// runcontrol/acquisition.cpp: the acquisition threads.
//
// A start creates one thread per present board (DACQ_UseReadOutThreads not
// 0) or one thread for all boards, which stages every board's data as one
// stream under BoardIndex 1. Each thread opens its board's transfer channel,
// prepares its state and holds while PauseState is 2; the start action
// releases it once the boards are programmed. A pass: arm once, serve a
// flush request, poll, decode one trace per board, histogram the staged
// event and hand it to the output buffer. The thread ends by itself when
// RunState leaves 2, after releasing the hits its time ordering still holds
// as a last event, flushing what is left and closing its channel.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "acquisition.h"
#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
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
  openBoardTransfer(arg.server, arg.port, B, arg.channel);
  if (outputIsActive(B)) {
    outputBeginRun(B);
    if (netGet(gLive.trace) == 1)
      printf("xfer_event for event of length %d - output buffer contains %d\n",
             readoutEventUnits(B), 0);
  }
  forEachServed(arg, [](int b) {
    gAcquisition.BoardArmed[b].store(0, std::memory_order_relaxed);
    readoutBeginRun(b);
  });
}

// True when the board driver is code from outside the program (a plugin),
// which the driver watch times and may give up.
bool portWatched() {
  const DriverPort* p = deviceGetPort();
  return p != nullptr && p->watched;
}

// What one thread keeps for itself while it runs: its own memory (the
// thread's stack), written at every pass and read by no other thread.
struct LoopState {
  bool started = false;    // ThreadStarted[B] has been set
  bool armed = false;      // every board the thread serves is armed
  bool portWaits = false;  // the driver can wait for a block (and has not failed to)
  bool gathering = false;  // the next idle stretch sleeps to gather blocks
  bool gatherSlept = false;  // this idle stretch has slept to gather
  int32_t idlePasses = 0;  // sleeps in this idle stretch (driver that cannot wait)
  int64_t idleSinceNs = 0; // start of the current idle stretch (0: not idle)
  int64_t lastIdleNs = 0;  // length of the last idle stretch (0: none yet)
  int64_t wokeNs = 0;      // end of the last idle wait or sleep
};

// Idle behaviour of a thread whose boards have no block ready: it never
// spins. A full-rate run finds data at every pass and never gets here.
//
// A wake-up is what idle time costs: on the machines measured, one sleep
// and wake-up of a thread costs 5 to 15 us of CPU whatever the primitive
// (futex, timed or woken; nanosleep), which is more than a 4096-byte block
// of 64 traces takes to decode. So the thread wakes at most once per
// kGatherUs while its boards deliver fast, and reads what gathered in one go:
//   - waiting: with a driver that can wait (the simulated crate, an ABI 2
//     plugin with wait) the thread blocks in the driver until one of its
//     boards has a block ready, at most kWaitTimeoutUs so that a stop or a
//     pause is seen within that time; the driver wakes it as the block is
//     ready. A driver that cannot wait is polled with sleeps sized from the
//     last idle stretch (a quarter of it, from kShortestSleepUs doubling
//     until the first block, at most kLongestSleepUs).
//   - gathering: when data came within kGatherUs of the start of an idle
//     stretch, the boards deliver faster than a wake-up pays for; the next
//     idle stretch sleeps until kGatherUs after the last wake-up instead,
//     and the blocks made meanwhile are read back to back (a board buffers
//     them). A gathering sleep that finds nothing ends the gathering.
// A block therefore waits at most kGatherUs (plus the wake-up) before it is
// read, a tenth to a third of the time a 65536-byte output block takes to
// fill at 60 to 200 MB/s per board, and the CPU of a paced run follows its
// data.
constexpr int64_t kGatherNs = 500 * 1000;
constexpr uint32_t kWaitTimeoutUs = 2000;
constexpr int64_t kShortestSleepUs = 5;
constexpr int64_t kLongestSleepUs = 1000;
constexpr unsigned long kTimerSlackNs = 1000;

// A pass found data. The first after an idle stretch measures the stretch
// and decides whether the next one gathers; the others cost one test.
void dataFound(LoopState& loop) {
  if (loop.idleSinceNs == 0) return;
  loop.lastIdleNs = platformNowNs() - loop.idleSinceNs;
  loop.gathering = loop.gatherSlept || loop.lastIdleNs < kGatherNs;
  loop.gatherSlept = false;
  loop.idleSinceNs = 0;
  loop.idlePasses = 0;
}

void sleepNs(int64_t ns) {
  const int64_t us = ns / 1000;
  platformSleepUs(us < kShortestSleepUs ? kShortestSleepUs : us > kLongestSleepUs ? kLongestSleepUs : us);
}

// The boards' handles a thread polls: its own board, or every board in the
// run with one thread for all. Returns how many.
int servedHandles(const ThreadArgument& arg, DeviceHandle* handles) {
  int n = 0;
  if (arg.perBoard) {
    handles[n++] = gBoards.DeviceHandleTable[arg.board];
  } else {
    for (int b = 1; b <= kMaxBoards; ++b)
      if (boardInRun(b)) handles[n++] = gBoards.DeviceHandleTable[b];
  }
  return n;
}

// The sleep of a driver that cannot wait (see above).
void pollSleep(LoopState& loop) {
  if (loop.lastIdleNs == 0) {
    const int shift = loop.idlePasses < 8 ? loop.idlePasses : 8;
    sleepNs((kShortestSleepUs << shift) * 1000);
  } else {
    sleepNs(loop.lastIdleNs / 4);
  }
  ++loop.idlePasses;
}

// A pass found no data on the thread's boards.
void idleWait(const ThreadArgument& arg, LoopState& loop) {
  // Nothing to decode: the spectrum counts the thread holds go out now.
  histogramFlush(arg.board);
  const int64_t now = platformNowNs();
  if (loop.idleSinceNs == 0) loop.idleSinceNs = now;
  if (loop.gathering) {
    loop.gathering = false;  // set again when the sleep finds data
    loop.gatherSlept = false;
    if (loop.wokeNs + kGatherNs > now) {
      sleepNs(loop.wokeNs + kGatherNs - now);
      loop.wokeNs = platformNowNs();
      loop.gatherSlept = true;
      return;
    }
  }
  loop.gatherSlept = false;  // a gathering sleep found nothing: wait for the next block
  if (loop.portWaits) {
    DeviceHandle handles[kMaxBoards];
    const int n = servedHandles(arg, handles);
    if (n > 0 && deviceWaitReady(handles, n, kWaitTimeoutUs) >= 0) {
      loop.wokeNs = platformNowNs();
      return;
    }
    loop.portWaits = false;  // polls with sleeps for the rest of the run
  }
  pollSleep(loop);
  loop.wokeNs = platformNowNs();
}

// Holds while paused; answers a pause request. Returns false when the run
// is no longer going. The hold blocks on PauseState (a futex wait through
// std::atomic::wait) until setPauseState changes it, so a paused thread
// costs nothing and wakes at once at the resume.
bool holdAndCheckRun(int B) {
  // A plain load first: the pause cell is read by every thread in every
  // pass, and a locked operation on it would bounce its cache line.
  int32_t pause = PauseState.load(std::memory_order_acquire);
  if (pause == 1) {
    int32_t expected = 1;
    PauseState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel);
    pause = PauseState.load(std::memory_order_acquire);
  }
  if (pause == 2) histogramFlush(B);  // a paused run shows every count
  while (pause == 2) {
    PauseState.wait(2, std::memory_order_acquire);
    pause = PauseState.load(std::memory_order_acquire);
  }
  return RunState.load(std::memory_order_acquire) == 2;
}

// Arming. Returns false when the pass must start again (one thread per
// board: not every present board's thread has made a pass yet). Once the
// thread's boards are armed (once per run) a pass skips all of it.
bool armBoards(const ThreadArgument& arg, LoopState& loop) {
  if (loop.armed) return true;
  if (arg.perBoard) {
    for (int b = 1; b <= kMaxBoards; ++b)
      if (present(b) && gAcquisition.ThreadStarted[b].load(std::memory_order_acquire) == 0)
        return false;
    if (gAcquisition.BoardArmed[arg.board].load(std::memory_order_relaxed) == 0) {
      armBoard(arg.board);
      gAcquisition.BoardArmed[arg.board].store(1, std::memory_order_relaxed);
    }
  } else {
    for (int b = 1; b <= kMaxBoards; ++b) {
      if (present(b) && gAcquisition.BoardArmed[b].load(std::memory_order_relaxed) == 0) {
        armBoard(b);
        gAcquisition.BoardArmed[b].store(1, std::memory_order_relaxed);
      }
    }
  }
  loop.armed = true;
  return true;
}

void serveFlushRequest(int B) {
  if (FlushRequest[B].load(std::memory_order_acquire) != 1) return;
  if (outputIsActive(B) && RunState.load(std::memory_order_acquire) != 1 && !outputFlushBusy(B))
    xfer_block(B);
  FlushRequest[B].store(0, std::memory_order_relaxed);
}

// The event the pass staged: counted for every board the thread serves,
// histogrammed, and handed to the output buffer.
void handOnEvent(const ThreadArgument& arg) {
  const int B = arg.board;
  forEachServed(arg, [](int b) { readoutCountEvent(b); });
  if (readoutFormat() == 4)
    histogramFormat4(B);
  else
    histogramFormat3(B);
  if (netGet(gLive.txEnable) != 0 && readoutScanTable() != 2) xfer_event(B, 0);
}

// One pass after the hold. Returns when the next pass should begin.
void pass(const ThreadArgument& arg, LoopState& loop) {
  const int B = arg.board;
  // DACQ_DebugMode3 is live: read at every pass. The shared DebugLevel is
  // written only when the value changes, so that the threads of a run do
  // not keep taking its line from each other.
  int32_t debug = netGet(gLive.debugMode3);
  if (DebugLevel.load(std::memory_order_relaxed) != debug)
    DebugLevel.store(debug, std::memory_order_relaxed);
  if (!loop.started) {
    gAcquisition.ThreadStarted[B].store(1, std::memory_order_release);
    loop.started = true;
  }
  if (!armBoards(arg, loop)) {
    // Waiting for the other threads of the run (a thread that could not be
    // created never comes): sleeps, as before the first block.
    histogramFlush(B);
    pollSleep(loop);
    return;
  }
  if (deviceDriverRefused()) {
    // The run ends (the main thread sees the refusal): nothing more is
    // asked of the driver meanwhile.
    histogramFlush(B);
    pollSleep(loop);
    return;
  }
  statsAdd(kStatLoopPasses);
  serveFlushRequest(B);
  histogramFlushDue(B);

  if (arg.perBoard) {
    if (pollBoard(B) == 0) {
      idleWait(arg, loop);
      return;
    }
  } else {
    // A board refused at the start (its trace length cannot be decoded) is
    // left out of the polling and the readout.
    bool any = false;
    for (int b = 1; b <= kMaxBoards; ++b)
      if (boardInRun(b) && pollBoard(b) == 1) any = true;
    if (!any) {
      idleWait(arg, loop);
      return;
    }
  }
  dataFound(loop);

  readoutBeginEvent(B);
  if (arg.perBoard) {
    if (dacq_readout(B) == 0) {
      statsAdd(kStatPassNoOutput);
      return;
    }
  } else {
    for (int b = 1; b <= kMaxBoards; ++b)
      if (boardInRun(b)) dacq_readout(b);
  }
  if (readoutFinishEvent(B) == 0) {
    statsAdd(kStatPassNoOutputDecoded);
    statsAdd(kStatPassNoOutput);
    return;
  }
  statsAdd(kStatPassOutput);
  handOnEvent(arg);
}

// The hits still held in the SortRings at the end of a run, released in
// time order as the last event of the thread's boards, before the final
// flush: a stop, a reset or the orderly end of the program loses none.
void releaseHeldHits(const ThreadArgument& arg) {
  const int B = arg.board;
  readoutBeginEvent(B);
  forEachServed(arg, [](int b) { readoutEndRun(b); });
  if (readoutFinishEvent(B) != 0) handOnEvent(arg);
}

void threadEnd(const ThreadArgument& arg) {
  const int B = arg.board;
  releaseHeldHits(arg);
  histogramFlush(B);  // after the stop the spectra hold every count
  if (outputIsActive(B) && netGet(gLive.trace) == 1)
    printf("xfer_event for event of length %d - output buffer contains %d\n",
           readoutEventUnits(B), outputFill(B));
  xfer_block(B);
  if (netGet(gLive.txEnable) != 0) platformSleepMs(1000);
  closeBoardTransfer(B);
  if (arg.perBoard)
    consoleWriteBounded(kConsoleLine, "Ending acquisition loop for board %d\n", B);
  else
    consoleWriteBounded(kConsoleLine, "Ending acquisition loop\n");
}

}  // namespace

void acquisitionThread(void* raw) {
  ThreadArgument& arg = *static_cast<ThreadArgument*>(raw);
  if (portWatched())
    gAcquisition.watchSlot[arg.board].store(deviceWatchThisThread(), std::memory_order_release);
  threadStart(arg);
  // The thread sleeps between blocks (idleWait) for tens of microseconds;
  // the default timer slack of 50 us would make each of those sleeps last
  // that much longer than asked, and the next block wait for it.
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  LoopState loop;
  loop.portWaits = deviceCanWait();
  while (holdAndCheckRun(arg.board)) pass(arg, loop);
  threadEnd(arg);
  gAcquisition.ThreadEnded[arg.board].store(1, std::memory_order_release);
}

void setUpBoards() {
  setupBoards();
  ReadoutSettings r = readoutSettings();
  r.groupBase = boardSettings().groupBase;
  r.syncGroupBase = boardSettings().syncGroupBase;
  readoutSetSettings(r);
}

void startBoardsOfRun(int32_t layout) {
  goBoards();
  readoutTakeRunSettings(layout);
}

int startAcquisitionThreads(bool perBoard) {
  const int n = perBoard ? kMaxBoards : 1;
  int failed = 0;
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
    arg.channel = TransferChannelSettings{
        cfg(gSettings.outputBufferSize),     cfg(gSettings.xferOverlap),
        cfg(gSettings.xferPriority),         cfg(gSettings.xferConnectTimeoutMs),
        cfg(gSettings.xferSendTimeoutMs),    cfg(gSettings.xferReplyTimeoutMs)};
    gAcquisition.ThreadStarted[b].store(0, std::memory_order_relaxed);
    gAcquisition.ThreadEnded[b].store(0, std::memory_order_relaxed);
    gAcquisition.watchSlot[b].store(-1, std::memory_order_relaxed);
    outputActivate(b);
    PlatformThread* t = platformThreadCreate(acquisitionThread, &arg);
    if (t == nullptr) {
      reportSystemErrorToConsole("CreateThread");
      outputDeactivate(b);
      if (failed == 0) failed = b;
      continue;
    }
    gAcquisition.handle[b] = t;
    if (platformThreadSetPriority(t, ThreadPriority::OneStepBelow) != 0)
      reportSystemErrorToConsole("SetThreadPriority");
  }
  return failed;
}

// With a watched driver: waits until board b's thread has ended (true) or
// has been given up in a driver call (false). A thread ends within a
// pass, and a pass ends within a call deadline, so this ends too.
static bool threadEndsOrIsGivenUp(int b) {
  constexpr int64_t kEndPollMs = 2;
  for (;;) {
    if (gAcquisition.ThreadEnded[b].load(std::memory_order_acquire) != 0) return true;
    if (deviceWatchAbandoned(gAcquisition.watchSlot[b].load(std::memory_order_acquire))) {
      printf("Board %d: its acquisition thread is stuck in the board driver and is left there; "
             "the events it held are lost\n", b);
      return false;
    }
    platformSleepMs(kEndPollMs);
  }
}

void waitAcquisitionThreads() {
  for (int b = 1; b <= kMaxBoards; ++b) {
    if (!outputIsActive(b)) continue;
    if (gAcquisition.handle[b] && portWatched() && !threadEndsOrIsGivenUp(b)) {
      gAcquisition.handle[b] = nullptr;  // never joined: the thread never ends
      outputDeactivate(b);
      continue;
    }
    if (gAcquisition.handle[b] && platformThreadJoin(gAcquisition.handle[b]) != 0)
      reportSystemErrorToConsole("WaitForMultipleObjects");
    gAcquisition.handle[b] = nullptr;
    outputDeactivate(b);
  }
}

void setPauseState(int32_t value) {
  PauseState.store(value, std::memory_order_release);
  PauseState.notify_all();
}

bool acquisitionThreadsRunning() {
  for (int b = 1; b <= kMaxBoards; ++b)
    if (gAcquisition.handle[b] != nullptr) return true;
  return false;
}
