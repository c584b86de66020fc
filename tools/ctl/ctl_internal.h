// tools/ctl/ctl_internal.h: what the files of zivida-ctl share among
// themselves. Not an interface: nothing outside tools/ctl/ includes it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "services/services.h"

namespace ctl_internal {

/* ------------------------------------------------------------------------ */
/* The parsed command line                                                   */
/* ------------------------------------------------------------------------ */

// Options a command may take besides the global ones; a command names the
// ones it accepts and any other is bad usage.
enum OptionBit : unsigned {
  kOptAll = 1u << 0,    // stats --all
  kOptWatch = 1u << 1,  // stats --watch SECONDS
  kOptCount = 1u << 2,  // stats --watch: --count N frames, then end
  kOptPng = 1u << 3,    // spectrum show --png FILE
  kOptRows = 1u << 4,   // spectrum show --rows N
  kOptListen = 1u << 5, // serve --listen ADDR:PORT
  kOptJson = 1u << 6,   // get, list, stats --json
  kOptLog = 1u << 7,    // spectrum show --log
  kOptCells = 1u << 8,  // spectrum show / export --cells A:B
  kOptCsv = 1u << 9,    // spectrum export --csv FILE
  kOptAllowHost = 1u << 10,  // serve --allow-host NAME (any number of times)
  kOptChannels = 1u << 11,   // stats --channels
  kOptH5 = 1u << 12,         // spectrum export --all --h5 FILE
  kOptForce = 1u << 13,      // clear-pending --force
  kOptCreate = 1u << 14,     // set / set-string --create
  kOptBoard = 1u << 15,      // spectrum add --board B
  kOptChannel = 1u << 16,    // spectrum add --channel C
  kOptTrailer = 1u << 17,    // spectrum add --trailer 1|2
  kOptShift = 1u << 18,      // spectrum add --shift S
  kOptControl = 1u << 19,    // serve --control
  kOptCalibration = 1u << 20,  // spectrum add --calibration OFFSET:GAIN
};
// The option names by bit, for "COMMAND does not take OPTION".
constexpr const char* kOptionNames[] = {
    "--all",     "--watch",  "--count",   "--png",    "--rows",       "--listen",
    "--json",    "--log",    "--cells",   "--csv",    "--allow-host", "--channels",
    "--h5",      "--force",  "--create",  "--board",  "--channel",    "--trailer",
    "--shift",   "--control", "--calibration"};

// Options that take a value and that only their command reads: the value
// as given, in Context::values by bit. A new one is a bit and a row here.
struct ValueOption {
  const char* name;
  OptionBit bit;
};
constexpr ValueOption kValueOptions[] = {
    {"--board", kOptBoard}, {"--channel", kOptChannel}, {"--trailer", kOptTrailer},
    {"--shift", kOptShift}, {"--calibration", kOptCalibration}};

struct Context {
  double timeoutS = 30.0;   // --timeout: how long an action may take
  unsigned optionsSeen = 0; // OptionBit of every command option given
  bool all = false;         // --all
  double watchS = 0.0;      // --watch SECONDS
  long count = 0;           // --count N (0: until interrupted)
  std::string png;          // --png FILE
  int rows = 64;            // --rows N
  std::string listen;       // --listen ADDR:PORT ("" for the default)
  bool json = false;        // --json
  bool log = false;         // --log
  bool cellsGiven = false;  // --cells A:B
  uint64_t cellFirst = 0;   // --cells: first cell
  uint64_t cellLast = 0;    // --cells: last cell (inclusive)
  std::string csv;          // --csv FILE
  bool force = false;       // --force
  bool create = false;      // --create
  uint64_t cellCount = 0;   // --cells N (a count, not a range)
  bool cellCountGiven = false;
  std::string values[32];   // kValueOptions: the value by the bit's number

  // The value of a kValueOptions option ("" when not given).
  const std::string& value(OptionBit bit) const { return values[__builtin_ctz(bit)]; }
  bool given(OptionBit bit) const { return (optionsSeen & bit) != 0; }
  std::vector<std::string> allowHosts;  // --allow-host NAME: more Host names serve answers to
  bool homeGiven = false;   // --home DIR was given
  bool control = false;     // serve --control: actions and settings over HTTP, with a token
  std::string url;          // --url http://HOST:PORT: the command runs on that node
  std::string tokenFile;    // --token-file FILE: its token
  bool channels = false;    // --channels
  std::string h5;           // --h5 FILE
};

using Args = std::vector<std::string>;  // the command's own arguments

// How a named action takes its argument.
enum class ArgUse {
  None,       // no argument
  Text,       // the text goes into EXEC_Parameter
  File,       // a path, made absolute, into EXEC_Parameter
  SpecName,   // a spectrum name into EXEC_Parameter
  OnOff,      // "on" or "off" chooses the code (verbose)
  RawFile,    // a path, made absolute, into RawDataStorage (raw-open)
};

struct Command;
using Handler = int (*)(const Context& ctx, const Command& cmd, const Args& args);

// One row of the command table: a command, its help, its handler and, for
// the named actions, the signal and code they send.
struct Command {
  const char* name;
  const char* group;     // heading in the overview help
  const char* usage;     // the arguments after the name
  const char* summary;   // one line for the overview
  const char* detail;    // the rest of the command's own help ("" if none)
  int minArgs;
  int maxArgs;
  unsigned options;      // OptionBit accepted
  Handler handler;
  ActionId action;       // named actions: what they send (OnOff: the "on" action)
  ActionId actionOff;    // OnOff: the "off" action
  ArgUse arg;
};

/* ------------------------------------------------------------------------ */
/* Helpers                                                                   */
/* ------------------------------------------------------------------------ */

// Prints "zivida-ctl: <text>\n" on stderr.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the error and "Try 'zivida-ctl CMD --help'." on stderr; returns
// the bad-usage exit code.
int usageError(const Command* cmd, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A 32-bit NetVar value (platform/number.h: decimal, or 0x hexadecimal
// taken as the bit pattern).
bool parseInt32(const std::string& text, int32_t* value);
// An unsigned whole number (decimal or 0x hexadecimal).
bool parseUint64(const std::string& text, uint64_t* value);
// A positive, finite number of seconds (fractions allowed).
bool parseSeconds(const std::string& text, double* seconds);

// A NetVar name as given: 1 to 31 characters. Prints the error and returns
// false otherwise; a longer name is never cut into another one.
bool checkNetName(const Command* cmd, const std::string& name);
// Splits "NAME" or "NAME[I]"; index -1 when none is given. Prints the error
// and returns false for a bad name or index (I must be 0 to 127).
bool parseNameIndex(const Command* cmd, const std::string& text, std::string* name, int* index);

// A --watch view (stats, status): while a WatchSignals lives, SIGINT and
// SIGTERM end the loop instead of the process (watchStopped tells), and the
// actions before it come back when it goes.
class WatchSignals {
 public:
  WatchSignals();
  ~WatchSignals();
  WatchSignals(const WatchSignals&) = delete;
  WatchSignals& operator=(const WatchSignals&) = delete;

 private:
  struct sigaction oldInt_, oldTerm_;
};
bool watchStopped();
// Sleeps up to seconds, in short steps so that a stop signal ends it soon.
void watchSleep(double seconds);
// Shows frame number frame of a view: on a terminal drawn over the last one
// in place, else after it with a blank line between.
void watchDraw(const std::string& view, long frame);

// "1 setting", "2 settings": n and the word in its number.
std::string counted(long long n, const char* one, const char* many);

// The run directory in messages.
const char* homeText();
// True when the process exists (kill(pid, 0) succeeds or is refused for
// lack of rights).
bool processAlive(pid_t pid);
// Escapes a text for one line of the console: \\, \n, \t, \xHH for other
// control and non-ASCII bytes, and \" when quoted (for a quoted value).
std::string escapeText(const char* text, bool quoted = true);
// Makes a path absolute against the current directory (zivida-dacq runs in
// a directory of its own, so a relative path would name another file).
std::string absolutePath(const std::string& path);

// The existing NetVar store, never created: Open; Missing (no store, or no
// run directory); Unsafe (the run directory or the store file refused: a
// link, someone else's, open to others); Refused (damaged, of another
// layout, or not accessible). The store service printed why, except for
// Missing.
enum class StoreState { Open, Missing, Unsafe, Refused };
StoreState openExistingStore();
// The exit code for a store that is not Open, after printing the error
// (missingText for Missing, with the run directory for %s).
int storeFailure(StoreState state, const char* missingText);
// The state of a failed netvarOpen (creating): Unsafe or Refused.
StoreState storeOpenFailure();

// The zivida-dacq of the run directory: its pid from PID_EXEC when it names
// a live process. Otherwise prints why and returns kNoProgram, or
// kStoreFailure when the store cannot be used. Never creates a variable.
constexpr pid_t kNoProgram = -1;
constexpr pid_t kStoreFailure = -2;
constexpr pid_t kStoreUnsafe = -3;
pid_t findProgram();

// The words for a DACQ_State value ("going" for 2).
const char* stateName(int32_t state);
// Reads an int NetVar of the open store that exists; false when it does
// not (never creates it).
bool readExistingInt(const char* name, int32_t* value);
// True when an int array NetVar of that name exists.
bool arrayExists(const char* name);
// The JSON text of a NetVar's value: a number, an array of 128 numbers, a
// quoted string, or a block as a quoted hexadecimal text. The variable exists.
std::string netvarValueJson(const NetVarInfo& info);
const char* netKindName(NetKind kind);

/* ------------------------------------------------------------------------ */
/* The command table, and a command run for another client (serve)           */
/* ------------------------------------------------------------------------ */

// The row of a command by name; null when there is none.
const Command* findCommand(const std::string& name);
// Every command, in the order of the help.
const Command* commandsBegin();
const Command* commandsEnd();

// What a command run on this thread tells, kept for a client that is not
// the console (serve answers a web client with it). While a Capture lives
// on a thread, error() and the answer of an action go into it instead of
// stderr and stdout, and an action fills in what became of it.
struct Capture {
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string errors;          // the error lines, each ended by '\n'
  std::string answer;          // what the action left in EXEC_Parameter (check-ts, check-eb)
  bool sent = false;           // the action was written and its event set
  bool answered = false;       // zivida-dacq answered it
  bool timedOut = false;       // no answer (or no turn at the client lock) in time
  int32_t stateBefore = -1;    // DACQ_State under the client lock just before sending (-1: none)
  int32_t stateAfter = -1;     // DACQ_State once answered (-1: none)
  bool haveResult = false;     // EXEC_Result was read after the answer
  int32_t result = 0;          // EXEC_Result then
  std::string resultText;      // EXEC_ResultText then
  bool ok = false;             // answered, and done as the outcome (and a start's run state) says
  std::string failure;         // why not, when answered and not ok
  // When set and true, every wait of the action ends as if its time were up.
  const std::atomic<bool>* cancel = nullptr;
};
// The capture of this thread; null when the command talks to the console.
Capture* currentCapture();

/* ------------------------------------------------------------------------ */
/* Command handlers                                                          */
/* ------------------------------------------------------------------------ */

int cmdGet(const Context& ctx, const Command& cmd, const Args& args);
int cmdSet(const Context& ctx, const Command& cmd, const Args& args);
int cmdSetString(const Context& ctx, const Command& cmd, const Args& args);
int cmdList(const Context& ctx, const Command& cmd, const Args& args);
int cmdSettings(const Context& ctx, const Command& cmd, const Args& args);
// Sets every setting of a settings-file text, or none: each line checked
// first, every fault said as "source:LINE: why"; creates the store. kCtlOk
// or kCtlFailed; *refused tells a refused text (nothing set) from a failed
// store. *count: how many were set.
int settingsApply(const std::string& source, const std::string& text, size_t* count = nullptr,
                  bool* refused = nullptr);

int cmdAction(const Context& ctx, const Command& cmd, const Args& args);
int cmdInterrupt(const Context& ctx, const Command& cmd, const Args& args);
int cmdNamedAction(const Context& ctx, const Command& cmd, const Args& args);
int cmdClearPending(const Context& ctx, const Command& cmd, const Args& args);
int cmdWait(const Context& ctx, const Command& cmd, const Args& args);

int cmdSpectrum(const Context& ctx, const Command& cmd, const Args& args);
// spectrum add: creates, defines and names one channel's spectrum.
int spectrumAdd(const Context& ctx, const Command& cmd, const Args& args);
// The options only spectrum add takes.
constexpr unsigned kSpectrumAddOptions = kOptBoard | kOptChannel | kOptTrailer | kOptShift | kOptCalibration;
// Sends the action id with parameter in EXEC_Parameter to the zivida-dacq
// of the run directory, as the named actions do: the exit code, after
// printing the outcome.
int sendAction(const Context& ctx, ActionId id, const std::string& parameter);
int cmdStats(const Context& ctx, const Command& cmd, const Args& args);
int cmdStatus(const Context& ctx, const Command& cmd, const Args& args);
int cmdServe(const Context& ctx, const Command& cmd, const Args& args);

}  // namespace ctl_internal
