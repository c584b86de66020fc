// runcontrol/runcontrol.h: start-up, the signal events and control loop,
// the action dispatcher and the acquisition threads of zivida-dacq.
//
// The main thread runs dacqMain: start-up, then controlLoop, which never
// returns. Everything here runs on the main thread except the acquisition
// threads. Nothing includes this header but the program's entry and tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

// Identification of this release, used by the banner and EXEC_ID.
constexpr const char* kProgramName = "ZIVIDA";
constexpr const char* kReleaseMajor = "4";
constexpr const char* kReleaseMinor = "170609(ZIZIR_IRO_4.0)";

// The run state: 0 after start-up, 1 stopped or reset, 2 going. Written by
// the main thread only.
extern std::atomic<int32_t> RunState;
// The pause protocol: 0 running, 1 pause requested, 2 paused. Written by the
// main thread; an acquisition thread writes only the answer 2.
extern std::atomic<int32_t> PauseState;
// The main thread's store into PauseState: it also wakes the acquisition
// threads that block in the pause hold (they wait on the cell, not spin).
// Every store of the main thread goes through here.
void setPauseState(int32_t value);

/* Start-up ---------------------------------------------------------------- */

// Derived transfer values of start-up (pure, for tests and start-up alike).
struct TransferDerivation {
  int32_t bufferSize;       // output buffer size in bytes
  int32_t transferMode;     // 1, 3, 4, 5 or 6
  int32_t ebTransferMode;   // mode for the event builder
  int32_t headerReserve;    // 32, or 0 in transfer mode 4
  int32_t bufferLength;     // bufferSize - headerReserve
};
// From the Output_BufferSize copy, Xfer_Option after its default (0 made 3)
// and the value E read from EBXfer_Option. message (messageSize characters)
// receives a line to print when the size had to be replaced, else "".
TransferDerivation deriveTransfer(int32_t outputBufferSize, int32_t xferOption,
                                  int32_t ebXferOption, char* message = nullptr,
                                  size_t messageSize = 0);

// Reads the string NetVar name (TS_Server, EB_Server) into copy
// (kServerNameSize characters). A name longer than the copy holds is not
// cut: copy becomes empty and a message says why (console and logger).
// The result of the read (0, or -1 when the variable cannot be had).
int readServerName(const char* name, char* copy);

// A setting's value as the program takes it where it reads it (start-up,
// every start): value when the row is not guarded or value is inside its
// range, else the row's default (0 for a row read as it is), after a
// message on the console and to the logger naming the value and the range
// (also into outcome, when not null, as a bad parameter).
struct NetVarRow;
int32_t settingTaken(const NetVarRow& row, int32_t value, ActionOutcome* outcome = nullptr);
// The TS_Port copy after its default as the connections may use it: 1 to
// 65535, the port of the highest board (boards, at least 1) included; any
// other value is refused as above and 10305 used. Never taken modulo
// 65536: such a port would send the data to another service.
int32_t tsPortTaken(int32_t port, int boards, ActionOutcome* outcome = nullptr);

// Runs start-up up to and including the ready message (everything but the
// control loop). Returns 0, or the exit code when the process must end.
int dacqStartup();
// The file of the run directory that has been unlinked under the running
// program ("netvars", "events" or "dacq.lock"), or null when all are there.
const char* dacqRunDirectoryLoss();

/* Signal events and control loop ------------------------------------------ */

// The signals are protocol/protocol.h's Signal; waitForSignal returns one.

// Creates the three events; true when all three exist.
bool createSignalEvents();
int waitForSignal();
[[noreturn]] void controlLoop();

/* SIGINT and SIGTERM ------------------------------------------------------ */

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// creates later, and starts the thread that takes them. Called first thing
// in dacqMain, before any other thread. 0, or -1 when it could not.
int startEndSignalThread();
// The first SIGINT or SIGTERM received (its number), 0 while none came.
// The control loop ends the program on it (endOnSignal); a second one ends
// the process at once with 128 + its number.
int pendingEndSignal();

/* Action dispatcher ------------------------------------------------------- */

void dispatchSignal(int signal);
// Tests: the dispatcher as after start-up (no set-up done yet).
void dispatcherResetForTest();
// The orderly end on SIGINT or SIGTERM: as terminate, but a running run is
// stopped first (as the stop action does: every staged event flushed, the
// channels closed, the boards stopped) and the raw data storage file is
// closed; the exit code is 128 + signo. Main thread.
[[noreturn]] void endOnSignal(int signo);
// The same orderly end for any other reason: why goes to the console and
// the logger, then the process exits with code. Main thread.
[[noreturn]] void endInOrder(const char* why, int code);
// The end when nothing can be ended in order (the main thread is stuck):
// why said and logged, the process exits with code. Any thread.
[[noreturn]] void endAtOnce(const char* why, int code);

/* Run number and run record ---------------------------------------------- */

// Adds one to DACQ_RunNumber (a number that is not 1 to 2147483646 starts
// again at 1) and returns the new number. Called by every start.
int32_t advanceRunNumber();
// A start is about to program the boards: takes each board's count of
// failed controls, so that the run's totals count the failures of its own
// start sequence too.
void runRecordStarting();
// A run started: prints and logs its number, and adds the run (its boards
// as the start sequence read them and the settings) to the run record of
// an open raw data file.
void runRecordStarted(int32_t runNumber);
// The run state leaves 2 (stop, reset): the run's stop time.
void runRecordEnding();
// The run's threads have ended: when a run was going, prints and logs its
// summary line ("ZIVIDA run N stopped after T s: H hits, B blocks sent, L
// lost", also into summary), closes its entry of the run record with the
// totals of each board and returns true; false when no run was going.
bool runRecordStopped(char* summary, size_t size);
// Raw data storage opened rawPath: the record beside it starts (with the
// run going, if one is).
void runRecordOpened(const char* rawPath);
// Raw data storage closed: no record is written until the next open.
void runRecordClosed();

// The program's entry: start-up and the control loop.
int dacqMain();
