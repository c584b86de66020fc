// runcontrol/acquisition.h: the acquisition threads, inside runcontrol.
#pragma once

#include <atomic>
#include <cstdint>

#include "boardcontrol/boardcontrol.h"
#include "services/settings.h"
#include "transfer/transfer.h"

struct PlatformThread;

// What a thread is started with; kept in a table so it outlives the call.
struct ThreadArgument {
  int board;                      // B: its own board, or 1 for all boards
  bool perBoard;                  // the run's layout, fixed at its start
  char server[kServerNameSize];   // TS_Server as it was at the start
  int32_t port;                   // TS_Port copy as it was at the start
  TransferChannelSettings channel;  // what start-up read for the channels
};

struct AcquisitionThreads {
  ThreadArgument argument[kBoardSlots];
  PlatformThread* handle[kBoardSlots];           // main thread only
  std::atomic<int32_t> ThreadStarted[kBoardSlots];
  std::atomic<int32_t> BoardArmed[kBoardSlots];
  // With a watched driver (a plugin): the driver watch slot of board b's
  // thread (-1: none), and 1 once the thread has ended its run; both
  // written by the thread, read by the main thread while it waits.
  std::atomic<int32_t> watchSlot[kBoardSlots];
  std::atomic<int32_t> ThreadEnded[kBoardSlots];
};
extern AcquisitionThreads gAcquisition;

// The set-up sequence, then the group bases it read handed to readout.
void setUpBoards();
// The start sequence, then what it read handed to readout with the run's
// thread layout (read by the start before its threads exist).
void startBoardsOfRun(int32_t layout);

// Creates the threads of a run while PauseState is 2.
// Returns the first board whose thread could not be created (said on the
// console), 0 when every thread runs.
int startAcquisitionThreads(bool perBoard);
// Waits, without time-out, for every thread of the run to end; a thread
// that the driver watch gave up (stuck in a driver call) is left behind,
// said on the console, and its board's held output is lost.
void waitAcquisitionThreads();
// True while threads of a run exist (between start and stop).
bool acquisitionThreadsRunning();
void acquisitionThread(void* arg);
