// protocol/protocol.h: what zivida-dacq and its run control (zivida-ctl)
// must agree on, written once: the three signals and their event names,
// the action rows, the statistics counter rows, the default port of the
// transport-stream server and the number of boards.
//
// Header only and below every other folder but platform: the program's
// dispatcher, its counters and zivida-ctl all read these rows, so a new
// action or counter is one row here plus the code that does or counts it.
#pragma once

#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Boards of a crate: BoardIndex 1 to kBoardCount.
constexpr int kBoardCount = 8;

// Port of the transport-stream server (TS_Port 0 means this one): board b
// sends on kDefaultTsPort + b - 1.
constexpr int kDefaultTsPort = 10305;

/* Signals and their events ------------------------------------------------ */

// The run control asks for work by setting the event of a signal after
// putting an action code into EXEC_Action (INT takes none) and 1 into
// EXEC_Signal; zivida-dacq answers by storing 0 into EXEC_Signal and then
// into EXEC_Action.
enum Signal : int { kSignalNone = 0, kSignalInt = 1, kSignalUsr1 = 2, kSignalUsr2 = 3 };
constexpr int kSignalCount = 3;  // INT, USR1, USR2

// "INT", "USR1" or "USR2"; "?" for any other number.
constexpr const char* signalSuffix(int signal) {
  switch (signal) {
    case kSignalInt: return "INT";
    case kSignalUsr1: return "USR1";
    case kSignalUsr2: return "USR2";
  }
  return "?";
}

// The name of the event of signal for the zivida-dacq of process pid:
// "Sig<pid>_<suffix>". Writes at most size bytes into out (always ended).
inline void signalEventName(char* out, size_t size, int pid, int signal) {
  snprintf(out, size, "Sig%d_%s", pid, signalSuffix(signal));
}

/* Actions ----------------------------------------------------------------- */

// When an action does its work, by the run state (0 after start-up, 1
// stopped or reset, 2 going). In any other state it is answered without
// doing anything, silently.
enum class RunWhen : uint8_t {
  Always,    // in every state
  NotGoing,  // run state 0 or 1
  Ready,     // run state 1
  Going,     // run state 2
};

// What an action does; zivida-dacq's dispatcher binds each to its code.
enum class ActionId : uint8_t {
  None, Stop, Start, Setup, ReadSpectra, ClearStats, ReleaseAll, Reset, DefineSpectrum,
  ReleaseSpectrum, ClearHardware, RereadServer, EndOfConfiguration, PauseOrResume, RawOpen,
  RawClose, VerboseOn, VerboseOff, ScanTable, CheckTransport, CheckEventBuilder, Terminate,
  PauseNow, Resume,
  Count
};

struct ActionRow {
  int signal;       // kSignalUsr1 or kSignalUsr2
  int32_t code;     // EXEC_Action
  ActionId id;
  const char* name;
  RunWhen when;
  bool answers;     // leaves an answer in EXEC_Parameter for the run control
};

// Every action code zivida-dacq takes; a code missing here is undefined.
constexpr ActionRow kActions[] = {
    {kSignalUsr1, 0, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr1, 1, ActionId::Stop, "stop", RunWhen::Always, false},
    {kSignalUsr1, 2, ActionId::Start, "start", RunWhen::Ready, false},
    {kSignalUsr1, 3, ActionId::Setup, "set up", RunWhen::NotGoing, false},
    {kSignalUsr1, 4, ActionId::ReadSpectra, "read spectrum definitions", RunWhen::Always, false},
    {kSignalUsr1, 5, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr1, 6, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr1, 7, ActionId::ClearStats, "clear statistics", RunWhen::Always, false},
    {kSignalUsr1, 8, ActionId::ReleaseAll, "release all spectra", RunWhen::Always, false},
    {kSignalUsr1, 9, ActionId::Reset, "reset", RunWhen::Always, false},
    {kSignalUsr1, 10, ActionId::DefineSpectrum, "define spectrum", RunWhen::Always, false},
    {kSignalUsr1, 11, ActionId::ReleaseSpectrum, "release spectrum", RunWhen::Always, false},
    {kSignalUsr1, 12, ActionId::ClearHardware, "clear hardware configuration", RunWhen::Always,
     false},
    {kSignalUsr1, 13, ActionId::None, "none", RunWhen::Always, false},

    {kSignalUsr2, 0, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr2, 1, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr2, 2, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr2, 3, ActionId::RereadServer, "re-read transport-stream server", RunWhen::Always,
     false},
    {kSignalUsr2, 4, ActionId::EndOfConfiguration, "end of configuration", RunWhen::Always, false},
    {kSignalUsr2, 7, ActionId::PauseOrResume, "pause with handshake, or resume", RunWhen::Going,
     false},
    {kSignalUsr2, 8, ActionId::RawOpen, "open raw data storage", RunWhen::Always, false},
    {kSignalUsr2, 9, ActionId::RawClose, "close raw data storage", RunWhen::Always, false},
    {kSignalUsr2, 13, ActionId::VerboseOn, "transfer verbose on", RunWhen::Always, false},
    {kSignalUsr2, 14, ActionId::VerboseOff, "transfer verbose off", RunWhen::Always, false},
    {kSignalUsr2, 16, ActionId::ScanTable, "scanning table parameters", RunWhen::Always, false},
    {kSignalUsr2, 17, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr2, 18, ActionId::None, "none", RunWhen::Always, false},
    {kSignalUsr2, 20, ActionId::CheckTransport, "check transport-stream connection",
     RunWhen::Always, true},
    {kSignalUsr2, 21, ActionId::CheckEventBuilder, "check event-builder connection",
     RunWhen::Always, true},
    {kSignalUsr2, 22, ActionId::Terminate, "terminate", RunWhen::Always, false},
    {kSignalUsr2, 23, ActionId::PauseNow, "pause without handshake", RunWhen::Going, false},
    {kSignalUsr2, 24, ActionId::Resume, "resume", RunWhen::Going, false},
};

// The row of signal's action code, or null when the code is undefined.
constexpr const ActionRow* findAction(int signal, int32_t code) {
  for (const ActionRow& a : kActions)
    if (a.signal == signal && a.code == code) return &a;
  return nullptr;
}
// The row of an action (the first one that does it).
constexpr const ActionRow& actionRow(ActionId id) {
  for (const ActionRow& a : kActions)
    if (a.id == id) return a;
  return kActions[0];
}
// True when the action does its work in runState.
constexpr bool actionMayRun(RunWhen when, int32_t runState) {
  switch (when) {
    case RunWhen::Always: return true;
    case RunWhen::NotGoing: return runState != 2;
    case RunWhen::Ready: return runState == 1;
    case RunWhen::Going: return runState == 2;
  }
  return false;
}

/* Outcome of an action ---------------------------------------------------- */

// zivida-dacq publishes the outcome of every action it takes in EXEC_Result
// (and a sentence in EXEC_ResultText) before it clears EXEC_Action, so a run
// control learns whether the action did its work and, if not, why. While an
// action is being carried out EXEC_Result holds kResultRunning, which tells a
// client that clears a pending action that a live program is still at work.
// Older run controls ignore both variables.
enum ActionResult : int32_t {
  kResultRunning = -1,      // taken, being carried out
  kResultDone = 0,          // done
  kResultRefused = 1,       // refused in this run state
  kResultBadParameter = 2,  // bad parameter (EXEC_Parameter)
  kResultFailed = 3,        // tried and failed
  kResultUndefined = 4,     // no action has this code
};

// The outcome an operation hands back to the dispatcher, which publishes it:
// the code and the sentence for the run control (EXEC_ResultText holds 255
// characters). An operation called without one (null) says nothing more.
constexpr size_t kOutcomeTextSize = 256;
struct ActionOutcome {
  int32_t result = kResultDone;
  char text[kOutcomeTextSize] = {};
  int refusals = 0;  // failures said; the first one's text is kept
};

// Records a failure (result not kResultDone) or the sentence of a done
// outcome in o, when o is not null. The first failure wins: a later one is
// only counted, so the text names what went wrong first.
[[gnu::format(printf, 3, 4)]] inline void outcomeSay(ActionOutcome* o, int32_t result,
                                                      const char* format, ...) {
  if (o == nullptr) return;
  if (result != kResultDone) ++o->refusals;
  if (o->result != kResultDone) return;
  o->result = result;
  va_list args;
  va_start(args, format);
  vsnprintf(o->text, sizeof o->text, format, args);
  va_end(args);
}

/* Statistics counters ----------------------------------------------------- */

// The elements of DACQ_Stats (and of DACQ_Rates, their rates).
constexpr int kStatsCount = 128;

// The counters the program counts, by index (what each counts: kCounters).
enum StatsIndex : int {
  kStatReadoutCalls = 0,
  kStatLoopPasses = 1,
  kStatPassNoOutputDecoded = 2,
  kStatFills = 3,
  kStatBlocksSent = 4,
  kStatBytesSent = 5,
  kStatEmptyEvents = 6,
  kStatOversizeEvents = 7,
  kStatOutOfRange = 10,
  kStatPassNoOutput = 11,
  kStatPassOutput = 13,
  kStatTransferFailures = 14,
  kStatTxBusy = 15,
  kStatBlockReads = 16,
  kStatNotReady = 17,
  kStatSamplesFormat3 = 21,
  kStatShortReads = 22,
  kStatHeaderSkips = 23,
  kStatNoHeader = 24,
  kStatCutTraces = 25,
  kStatBoardStarts = 26,
  kStatBoardStarts2 = 27,
  kStatSync = 31,
  kStatSpecial17 = 32,
  kStatSpecial18 = 33,
  kStatSyncStep = 34,
  kStatTrailer1Bit15 = 35,
  kStatTrailer2Bit15 = 36,
  kStatJumpLarge = 37,
  kStatJumpMedium = 38,
  kStatJumpHeld = 39,
  kStatTrailer3 = 40,
  kStatTrailer4 = 41,
  kStatBlocksLost = 42,
  kStatBytesLost = 43,
  kStatConnectFailures = 44,
  kStatTransferTimeouts = 45,
  kStatLengthControlFailures = 46,
  kStatDriverOverruns = 47,
  kStatDriverCallsStuck = 48,
  kStatHeldAtEnd = 54,
};

// ADC hits per board and channel: the elements of DACQ_ChannelHits, board
// b (1 to kBoardCount) channel c (0 to 15) at 16 x (b - 1) + c.
constexpr int kChannelsPerBoard = 16;
constexpr int kChannelHitsCount = kBoardCount * kChannelsPerBoard;
constexpr int channelHitsIndex(int board, int channel) {
  return kChannelsPerBoard * (board - 1) + channel;
}
static_assert(kChannelHitsCount <= kStatsCount, "DACQ_ChannelHits is one NetVar array");

// BlocksSent of BoardIndex b (1 to kBoardCount): 64, 72, ..., 120.
constexpr int statBlocksSentIndex(int board) { return 56 + 8 * board; }

struct CounterRow {
  int index;
  const char* name;
  const char* meaning;  // what the counter counts, precisely (stats --all, JSON)
  const char* plain = nullptr;  // the same in a physicist's words; null: meaning says it
};

// Every counter that is counted; an index missing here is never counted.
// Board b's blocks sent are at statBlocksSentIndex(b).
constexpr CounterRow kCounters[] = {
    {kStatReadoutCalls, "ReadoutCalls", "block readout calls for a board marked ready",
     "blocks found ready on a board"},
    {kStatLoopPasses, "LoopPasses", "acquisition loop passes"},
    {kStatPassNoOutputDecoded, "PassNoOutputDecoded",
     "passes with nothing staged although a trace was decoded",
     "loop passes that decoded hits but had nothing to send"},
    {kStatFills, "Fills", "spectrum fills",
     "values filled into spectra"},
    {kStatBlocksSent, "BlocksSent", "output blocks sent",
     "data blocks sent to the server"},
    {kStatBytesSent, "BytesSent", "bytes of the output blocks sent",
     "bytes sent to the server"},
    {kStatEmptyEvents, "EmptyEvents", "empty events not copied into the output buffer",
     "empty events skipped"},
    {kStatOversizeEvents, "OversizeEvents", "events refused: larger than an empty output buffer",
     "events dropped: too large for an output block"},
    {kStatOutOfRange, "OutOfRange", "values outside their spectrum's range",
     "values outside their spectrum (not filled)"},
    {kStatPassNoOutput, "PassNoOutput", "acquisition passes with nothing staged for output",
     "loop passes with nothing to send"},
    {kStatPassOutput, "PassOutput", "acquisition passes with output staged",
     "loop passes with data to send"},
    {kStatTransferFailures, "TransferFailures", "transfers that returned a failure",
     "sends to the server that failed"},
    {kStatTxBusy, "TxBusy", "pre-send check failures",
     "sends held back: the connection was not ready"},
    {kStatBlockReads, "BlockReads", "RTDEx block reads issued",
     "blocks read from the boards"},
    {kStatNotReady, "NotReady", "block readout calls for a board not ready",
     "looks at a board with no block ready"},
    {kStatSamplesFormat3, "SamplesFormat3", "trace sample words written into format 3 events",
     "trace samples sent (format 3)"},
    {kStatShortReads, "ShortReads", "short or failed block reads",
     "block reads that failed or came back short"},
    {kStatHeaderSkips, "HeaderSkips", "trace headers found after skipping words",
     "traces found only after skipping damaged words"},
    {kStatNoHeader, "NoHeader", "blocks without a trace header (rest dropped)",
     "blocks dropped: no trace found in them"},
    {kStatCutTraces, "CutTraces", "blocks ending in a cut trace (rest dropped)",
     "blocks whose last trace was cut (its rest dropped)"},
    {kStatBoardStarts, "BoardStarts", "board starts"},
    {kStatBoardStarts2, "BoardStarts2", "board starts (second count)"},
    {kStatSync, "Sync", "id-16 sync traces encoded",
     "sync records (id 16)"},
    {kStatSpecial17, "Special17", "id-17 traces encoded",
     "special records (id 17)"},
    {kStatSpecial18, "Special18", "id-18 traces encoded",
     "special records (id 18)"},
    {kStatSyncStep, "SyncStep", "id-16 timestamp steps other than 0x10000",
     "sync records at an unexpected time step"},
    {kStatTrailer1Bit15, "Trailer1Bit15", "ADC traces with bit 15 in trailer word 1"},
    {kStatTrailer2Bit15, "Trailer2Bit15", "ADC traces with bit 15 in trailer word 2"},
    {kStatJumpLarge, "JumpLarge", "ADC timestamps back by more than 0x4000",
     "hits whose time went far back (more than 0x4000 ticks)"},
    {kStatJumpMedium, "JumpMedium", "ADC timestamps back by 8 to 0x4000",
     "hits whose time went back 8 to 0x4000 ticks"},
    {kStatJumpHeld, "JumpHeld", "ADC timestamps back by at most 7 (held)",
     "hits whose time went back at most 7 ticks (kept in order)"},
    {kStatTrailer3, "Trailer3", "ADC traces whose trailer word 3 mismatches the timestamp",
     "hits whose trailer word 3 disagrees with their time"},
    {kStatTrailer4, "Trailer4", "ADC traces whose trailer word 4 mismatches the timestamp",
     "hits whose trailer word 4 disagrees with their time"},
    {kStatBlocksLost, "BlocksLost", "output blocks lost: no enabled destination took them",
     "data blocks lost: no server took them"},
    {kStatBytesLost, "BytesLost", "bytes of the output blocks lost",
     "bytes lost: no server took them"},
    {kStatConnectFailures, "ConnectFailures", "failed connection attempts to a server",
     "failed connections to the server"},
    {kStatTransferTimeouts, "TransferTimeouts", "connects, sends or replies past their deadline",
     "server too slow: a connect, send or reply timed out"},
    {kStatLengthControlFailures, "LengthControlFailures",
     "failed length controls before a block read (the read went ahead)",
     "length settings refused by a board before a read (the read went ahead)"},
    {kStatDriverOverruns, "DriverOverruns",
     "driver calls that wrote past their output buffer (the driver was refused)",
     "driver calls that wrote past their buffer (the driver was refused)"},
    {kStatDriverCallsStuck, "DriverCallsStuck",
     "driver calls that did not return in time (the driver was refused)",
     "driver calls that never returned (the driver was refused)"},
    {kStatHeldAtEnd, "HeldAtEnd", "held hits released in time order at the end of a run"},
    {statBlocksSentIndex(1), "BlocksSentBoard1", "output blocks sent for board 1"},
    {statBlocksSentIndex(2), "BlocksSentBoard2", "output blocks sent for board 2"},
    {statBlocksSentIndex(3), "BlocksSentBoard3", "output blocks sent for board 3"},
    {statBlocksSentIndex(4), "BlocksSentBoard4", "output blocks sent for board 4"},
    {statBlocksSentIndex(5), "BlocksSentBoard5", "output blocks sent for board 5"},
    {statBlocksSentIndex(6), "BlocksSentBoard6", "output blocks sent for board 6"},
    {statBlocksSentIndex(7), "BlocksSentBoard7", "output blocks sent for board 7"},
    {statBlocksSentIndex(8), "BlocksSentBoard8", "output blocks sent for board 8"},
};

// The row of counter index, or null when nothing counts it.
constexpr const CounterRow* findCounter(int index) {
  for (const CounterRow& c : kCounters)
    if (c.index == index) return &c;
  return nullptr;
}
