// tools/ctl/ctl.cpp: zivida-ctl's command table, command line and help, and
// the small helpers the commands share.
#include "tools/ctl/ctl.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/number.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/ctl_remote.h"

namespace ctl_internal {
namespace {

/* ------------------------------------------------------------------------ */
/* The command table                                                         */
/* ------------------------------------------------------------------------ */

constexpr ActionId kNoAction = ActionId::None;

// Named actions: {name, group, usage, summary, detail, min, max, options,
// handler, action, off action, argument}; the signal and code an action
// sends are its row of protocol/protocol.h.
#define NAMED(name, usage, summary, n, id, arg)                                            \
  {name, "Actions", usage, summary, "", n, n, kOptJson, cmdNamedAction, ActionId::id, kNoAction, \
   ArgUse::arg}

const Command kCommands[] = {
    {"get", "NetVars", "NAME | NAME[I] [--json]",
     "print a NetVar (an int array: its 128 values)",
     "NAME[I] prints element I (0 to 127) of an int array. A block prints as hexadecimal\n"
     "lines up to its last non-zero byte. Works whether or not zivida-dacq runs; a missing\n"
     "store or variable is an error (exit 1), and a name that is neither a NetVar of\n"
     "zivida-dacq nor in the store a usage error with the nearest known names (exit 2).\n"
     "--json prints {\"name\", \"kind\", \"value\"}: a number, an array of numbers, a string,\n"
     "or a block as a string of hexadecimal digits.\n",
     1, 1, kOptJson, cmdGet, kNoAction, kNoAction, ArgUse::None},
    {"set", "NetVars", "[--create] NAME VALUE | NAME[I] VALUE",
     "store an int or an array element; creates the store",
     "VALUE is a 32-bit integer, decimal or 0x hexadecimal. A run control sets values\n"
     "before it starts zivida-dacq, so the store and a NetVar of zivida-dacq are created\n"
     "when missing. A name that is neither a NetVar of zivida-dacq nor in the store is\n"
     "refused (exit 2) with the nearest known names: a typo must not make a variable that\n"
     "nothing reads. --create makes such a new NetVar on purpose.\n"
     "A setting's value must lie in its range (settings save writes each range); one\n"
     "outside is refused with the range, nothing set (exit 2).\n",
     2, 2, kOptCreate, cmdSet, kNoAction, kNoAction, ArgUse::None},
    {"set-string", "NetVars", "[--create] NAME TEXT",
     "store a string NetVar (at most 255 characters)",
     "A longer text is refused, never cut. TS_Server and EB_Server take at most 79\n"
     "characters, what zivida-dacq keeps of them, RawDataStorage 95. Names as for set.\n",
     2, 2, kOptCreate, cmdSetString, kNoAction, kNoAction, ArgUse::None},
    {"list", "NetVars", "[--json]", "print every NetVar: name, kind and value",
     "Strings are shown quoted with control characters escaped. --json prints an array of\n"
     "the objects that get --json prints.\n",
     0, 0, kOptJson, cmdList, kNoAction, kNoAction, ArgUse::None},
    {"settings", "NetVars", "save FILE | load FILE",
     "save or load every setting of zivida-dacq as a text file",
     "save FILE  writes every NetVar that zivida-dacq reads as a setting (not counters,\n"
     "           rates, the run state or the action exchange) to FILE: one NAME = VALUE\n"
     "           line each, strings in double quotes, a comment line saying what each is;\n"
     "           a setting not in the store is written as a comment\n"
     "load FILE  sets every setting of FILE; refuses the whole file, setting nothing, when\n"
     "           a line names an unknown setting, gives the wrong kind or a bad value, or\n"
     "           names a setting twice, and says at which line. Creates the store.\n"
     "Lines starting with '#' and blank lines are ignored. Strings take the escapes \\\\,\n"
     "\\\", \\n, \\t and \\xHH. zivida-dacq reads most settings at start-up, set-up or start.\n",
     2, 2, 0, cmdSettings, kNoAction, kNoAction, ArgUse::None},

    {"action", "Actions", "usr1|usr2 CODE [TEXT]",
     "send an action and wait for zivida-dacq to answer it",
     "Stores TEXT in EXEC_Parameter if given, CODE in EXEC_Action and 1 in EXEC_Signal,\n"
     "sets the signal event of the zivida-dacq named by PID_EXEC, then waits (--timeout)\n"
     "until EXEC_Action and EXEC_Signal are both 0 again. An earlier action still pending\n"
     "is waited for first, within the same time. After USR2 20 and 21 the answer that\n"
     "zivida-dacq leaves in EXEC_Parameter is printed.\n",
     2, 3, kOptJson, cmdAction, kNoAction, kNoAction, ArgUse::Text},
    {"wait", "Actions", "", "wait until zivida-dacq runs here and its control loop goes",
     "Returns once PID_EXEC names a live process and DACQ_Alive moves, so that actions\n"
     "may follow at once; waits at most --timeout seconds (default 30). Exits 3 when no\n"
     "zivida-dacq appeared, 1 when one appeared but its control loop did not go.\n",
     0, 0, 0, cmdWait, kNoAction, kNoAction, ArgUse::None},
    {"interrupt", "Actions", "", "send INT (publish the counters now) and wait",
     "Stores 1 in EXEC_Signal, sets the INT event and waits until EXEC_Signal is 0.\n", 0, 0, 0,
     cmdInterrupt, kNoAction, kNoAction, ArgUse::None},
    {"clear-pending", "Actions", "[--force]", "clear an action left pending by a client that ended",
     "A client killed between its stores can leave EXEC_Action (or EXEC_Signal) set with\n"
     "no signal on its way; zivida-dacq never answers it and every later action waits for it.\n"
     "This stores 0 in EXEC_Signal and EXEC_Action, under the client lock, so no client\n"
     "of zivida-ctl is in the middle of an exchange. Works whether or not zivida-dacq runs.\n"
     "An action that a live zivida-dacq is still carrying out (EXEC_Result -1) is not\n"
     "cleared: its answer clears it (exit 1).\n"
     "--force  first breaks the client lock when the client holding it is stopped (kill\n"
     "         -STOP, a debugger): it says whose lock it breaks and puts a new lock file in\n"
     "         place of the one the stopped client holds. That client, if continued, is no\n"
     "         longer kept apart from the others: end it. A lock whose holder is not stopped\n"
     "         is never broken (exit 1).\n",
     0, 0, kOptForce, cmdClearPending, kNoAction, kNoAction, ArgUse::None},
    NAMED("stop", "", "stop the run (USR1 1)", 0, Stop, None),
    NAMED("start", "", "start a run (USR1 2; needs a stop or reset first)", 0, Start, None),
    NAMED("setup", "", "set up the boards, clear the spectrum table (USR1 3)", 0, Setup, None),
    NAMED("read-spectra", "FILE", "define spectra from a definition file (USR1 4)",
          1, ReadSpectra, File),
    NAMED("clear-stats", "", "clear the statistics counters (USR1 7)", 0, ClearStats, None),
    NAMED("release-all-spectra", "", "release every spectrum (USR1 8)", 0, ReleaseAll, None),
    NAMED("reset", "", "reset the run state to ready (USR1 9)", 0, Reset, None),
    {"define-spectrum", "Actions", "TEXT", "define one spectrum from a definition (USR1 10)",
     "TEXT is \"NAME GROUP ITEM OFFSET SHIFT\": the spectrum NAME (made before with\n"
     "'zivida-ctl spectrum create') is filled with every value that the data carry as item\n"
     "ITEM of group GROUP, at cell (value - OFFSET) >> SHIFT; a value past the last cell\n"
     "counts in DACQ_Stats[10]. The groups of the data (DACQ_GroupBase, default 1, is the\n"
     "group of board 1 channel 0):\n"
     "  DACQ_GroupBase + 16 x (board - 1) + channel   items 0 and 1: the hit's two 16-bit\n"
     "                    values (trailers 1 and 2); 2, 3, 4: bits 0-15, 16-31, 32-47 of\n"
     "                    its timestamp\n"
     "  that group + 256  item 0: the channel's trace samples, cell by cell\n"
     "  DACQ_SYNCGroupBase + board - 1   items 0, 1, 2: the timestamp words of a sync\n"
     "                    record (format 3)\n"
     "  128 + DACQ_GroupBase + board - 1   item 0: the size of a timestamp jump (format 4)\n"
     "  0                 item 0: the hit pattern (cell group x 64 + item of every value)\n"
     "Example: the first trailer of board 2 channel 5, with the default base, is group\n"
     "1 + 16 x 1 + 5 = 22, item 0:\n"
     "  zivida-ctl spectrum create B2C5 262144      # 65536 cells of 4 bytes\n"
     "  zivida-ctl define-spectrum \"B2C5 22 0 0 0\"\n"
     "or both in one step: zivida-ctl spectrum add --board 2 --channel 5\n"
     "A spectrum that does not exist, a group or item out of range or a text that is no\n"
     "definition is refused (exit 1, with the reason).\n",
     1, 1, kOptJson, cmdNamedAction, ActionId::DefineSpectrum, kNoAction, ArgUse::Text},
    NAMED("release-spectrum", "NAME", "release one spectrum (USR1 11)",
          1, ReleaseSpectrum, SpecName),
    NAMED("clear-hardware", "", "clear the hardware configuration (USR1 12)",
          0, ClearHardware, None),
    NAMED("reread-server", "", "read TS_Server and TS_Port again (USR2 3)", 0, RereadServer, None),
    NAMED("end-config", "", "mark the end of the configuration (USR2 4)",
          0, EndOfConfiguration, None),
    NAMED("pause", "", "pause with handshake, or resume (USR2 7)", 0, PauseOrResume, None),
    NAMED("raw-open", "FILE", "store the raw blocks in FILE (RawDataStorage, USR2 8)",
          1, RawOpen, RawFile),
    NAMED("raw-close", "", "close the raw data storage file (USR2 9)", 0, RawClose, None),
    {"verbose", "Actions", "on|off", "transfer client verbose on or off (USR2 13 / 14)", "", 1, 1,
     kOptJson,
     cmdNamedAction, ActionId::VerboseOn, ActionId::VerboseOff, ArgUse::OnOff},
    NAMED("scan", "TEXT", "set the scanning table parameters (USR2 16)", 1, ScanTable, Text),
    NAMED("check-ts", "", "check the transport-stream connection (USR2 20)", 0,
          CheckTransport, None),
    NAMED("check-eb", "", "check the event-builder connection (USR2 21)",
          0, CheckEventBuilder, None),
    {"terminate", "Actions", "", "end zivida-dacq (USR2 22; it exits with code 16)",
     "Returns once zivida-dacq has answered and its process has ended, so that a new one\n"
     "can be started on the run directory at once.\n",
     0, 0, kOptJson, cmdNamedAction, ActionId::Terminate, kNoAction, ArgUse::None},
    NAMED("pause-now", "", "pause without handshake (USR2 23)", 0, PauseNow, None),
    NAMED("resume", "", "resume a paused run (USR2 24)", 0, Resume, None),

    {"spectrum", "Spectra",
     "create NAME BYTES | add [NAME] --board B --channel C | list | show NAME [--png FILE] | "
     "export NAME --csv FILE | "
     "export --all --h5 FILE | region NAME A B | calibrate NAME OFFSET:GAIN | delete NAME",
     "create, list, show, export, measure or delete spectra",
     "create NAME BYTES   a zero-filled spectrum of BYTES bytes (a positive multiple of 4:\n"
     "                    its cells are 32 bits); refused when it exists\n"
     "add [NAME] --board B --channel C [--trailer 1|2] [--shift S] [--cells N]\n"
     "    [--calibration OFFSET:GAIN]  (energy in keV = OFFSET + GAIN x cell, kept beside it)\n"
     "                    the spectrum of one channel in one step: creates NAME (default\n"
     "                    B<b>C<c>, B<b>C<c>T2 for trailer 2) of N cells (default 65536),\n"
     "                    or takes it when it exists with N cells, and defines it\n"
     "                    (define-spectrum) at the channel's group and the item of its\n"
     "                    first (--trailer 1, default) or second 16-bit value, value >> S\n"
     "                    (default 0) per cell; needs a running zivida-dacq. 'zivida-ctl help\n"
     "                    define-spectrum' says how group and item are worked out.\n"
     "list                every spectrum with its length\n"
     "show NAME           a text histogram: summary, then one row per non-zero cell, or\n"
     "                    the cells from the first to the last non-zero one grouped into at\n"
     "                    most --rows N rows (default 64); bars fit the terminal width\n"
     "                    (COLUMNS, else the window, else 80)\n"
     "show NAME --png FILE  the spectrum drawn into a PNG file instead\n"
     "  --log             counts on a logarithmic scale (text bars and picture)\n"
     "  --cells A:B       only cells A to B (both included)\n"
     "export NAME --csv FILE  every cell (or --cells A:B) as CSV lines \"cell,count\"\n"
     "export --all --h5 FILE  every spectrum into one HDF5 file: a dataset per spectrum\n"
     "                    (its cells, 32-bit) with its definition and calibration as\n"
     "                    attributes\n"
     "region NAME A B     the region of interest of cells A to B: sum, net area above a\n"
     "                    straight background between its edges, centroid and FWHM with\n"
     "                    their uncertainties (in keV too when calibrated); --json\n"
     "calibrate NAME OFFSET:GAIN  energy = OFFSET + GAIN x cell, in keV (kept beside the\n"
     "                    spectrum); calibrate NAME none forgets it\n"
     "delete NAME         remove a spectrum (zivida-dacq keeps a mapping it holds)\n"
     "NAME is a plain file name: 1 to 31 characters, no '/', not starting with '.'.\n"
     "show and export read the spectrum in place while zivida-dacq may fill it.\n",
     1, 4,
     kOptPng | kOptRows | kOptLog | kOptCells | kOptCsv | kOptAll | kOptH5 | kOptJson |
         kSpectrumAddOptions,
     cmdSpectrum, kNoAction, kNoAction, ArgUse::None},

    {"status", "Statistics", "[--json] [--watch SECONDS [--count N]]",
     "whether zivida-dacq runs, the run, its rates and what is wrong",
     "Prints whether zivida-dacq runs (pid, since when), the run (number, state, paused,\n"
     "how long it goes, from its \"ZIVIDA run N started\" line in messages.log), hits per\n"
     "second (DACQ_ChannelHits) and output MB/s (counter 5), and the alerts: loss counters\n"
     "rising in this run, DACQ_TxEnable 0 while going (nothing is sent), ScanTable 2\n"
     "(output disabled), no receiver reachable (counters 44, 45), the NetVar store nearly\n"
     "full, failed board controls, zivida-dacq not running. A run that goes is measured\n"
     "over one second. --watch SECONDS redraws it every SECONDS (rates and rises between\n"
     "two views) until interrupted or --count N views.\n"
     "--json prints {\"running\", \"pid\", \"since\" (Unix seconds), \"run_state\",\n"
     "\"run_state_text\", \"paused\", \"run_number\", \"run_seconds\", \"hits_per_second\",\n"
     "\"output_bytes_per_second\", \"alerts\": [{\"level\": \"error\"|\"warning\", \"text\"}]},\n"
     "null for what cannot be told. Exits 3 when zivida-dacq does not run (a single view).\n",
     0, 0, kOptJson | kOptWatch | kOptCount, cmdStatus, kNoAction, kNoAction, ArgUse::None},
    {"stats", "Statistics", "[--all] [--channels] [--json | --watch SECONDS [--count N]]",
     "the non-zero counters of DACQ_Stats with their rates",
     "Each row: index, count (DACQ_Stats), rate per second (DACQ_Rates) and what the\n"
     "counter counts. --all prints all 128. --watch SECONDS redraws the view in place every\n"
     "SECONDS, with the run state, until interrupted (or after --count N views).\n"
     "--json prints {\"state\", \"run_number\", \"counters\": [{\"index\", \"count\", \"rate\",\n"
     "\"counts\"}]} once (state and run_number null when not set).\n"
     "--channels prints the ADC hits of each board and channel (DACQ_ChannelHits) instead:\n"
     "a row per board that has hits (--all: every board), a column per channel, and the\n"
     "hits per second since the previous view with --watch; --json {\"boards\": [{\"board\",\n"
     "\"hits\": [16 counts]}]}.\n",
     0, 0, kOptAll | kOptWatch | kOptCount | kOptJson | kOptChannels, cmdStats, kNoAction, kNoAction,
     ArgUse::None},
    {"serve", "Statistics", "[--control] [--listen ADDR:PORT] [--allow-host NAME]...",
     "serve /metrics, JSON and a live page of the run over HTTP",
     "Read-only: reads the run directory like the other commands and never writes it;\n"
     "goes on while zivida-dacq starts, stops and restarts. --listen ADDR:PORT (default\n"
     "127.0.0.1:9750; port 0 takes a free port): a numeric IPv4 address or [IPv6]; an\n"
     "address beyond loopback is served only when given. Paths: / the live page,\n"
     "/metrics (text exposition format), /api/status, /api/history, /api/spectra and\n"
     "/api/spectra/NAME?first=A&last=B&rebin=R. Every request must name the server in\n"
     "its Host header: the listen address, localhost, 127.0.0.1, [::1], or a NAME given\n"
     "with --allow-host (a page of another site is refused, DNS rebinding included).\n"
     "--control also serves the run control: a fresh token goes into <run dir>/serve.token\n"
     "and the page's address with ?token= is printed; POST /api/actions/NAME (every action\n"
     "command, a JSON body for its argument), GET/PUT /api/settings, GET/PUT /api/vars/NAME\n"
     "need Authorization: Bearer TOKEN and go through the same client lock as zivida-ctl.\n"
     "Beyond loopback every read needs the token too.\n"
     "Slow and idle clients are closed after 5 s; at most 64 connections are kept per\n"
     "client address and 512 in all (the longest idle goes first). Ends on SIGINT or\n"
     "SIGTERM.\n",
     0, 0, kOptListen | kOptAllowHost | kOptControl, cmdServe, kNoAction, kNoAction, ArgUse::None},

    {"cluster", "Several computers", "FILE status|start|stop|pause|resume|terminate | FILE settings load SETTINGS",
     "run the zivida-dacq of several computers as one system",
     "FILE lists the nodes, one a line: NAME URL TOKEN-FILE (URL http://HOST:PORT of the\n"
     "node's serve --control; a relative TOKEN-FILE is taken from FILE's folder; blank lines\n"
     "and # comments allowed). The file's order is the start order; stop, pause and\n"
     "terminate go in the reverse order (list a trigger node last). --timeout bounds every\n"
     "node's answer.\n"
     "status     one row per node; exits 1 when a node is down, does not run zivida-dacq\n"
     "           or has an error alert\n"
     "start      all or none: every node set up and reset unless ready, one run number (the\n"
     "           next after the highest) written to every DACQ_RunNumber, then the starts\n"
     "           sent together; prints the spread of the start times. When a node refuses,\n"
     "           fails or does not answer, the nodes that started are stopped again.\n"
     "stop, terminate   node by node in the reverse order; every node is tried\n"
     "pause, resume     pause (reverse order) or resume (file order) the nodes not yet so\n"
     "settings load SETTINGS  the settings file to every node, all or none: a node that\n"
     "           refuses it makes the nodes already loaded take their own settings back\n",
     2, 4, 0, cmdCluster, kNoAction, kNoAction, ArgUse::None},
};

#undef NAMED

}  // namespace

const Command* findCommand(const std::string& name) {
  for (const Command& cmd : kCommands) {
    if (name == cmd.name) return &cmd;
  }
  return nullptr;
}
const Command* commandsBegin() { return std::begin(kCommands); }
const Command* commandsEnd() { return std::end(kCommands); }

namespace {

/* ------------------------------------------------------------------------ */
/* Help                                                                      */
/* ------------------------------------------------------------------------ */

void printOverview() {
  printf(
      "usage: zivida-ctl [--home DIR] [--timeout S] COMMAND [ARGS...]\n"
      "\n"
      "The run-control side of zivida-dacq: NetVars, settings files, actions, spectra and\n"
      "statistics.\n"
      "\n"
      "Options (before or after the command; '--' ends them):\n"
      "  --home DIR    run directory (default: $ZIVIDA_HOME, else $XDG_RUNTIME_DIR/zivida,\n"
      "                else /dev/shm/zivida-<uid>)\n"
      "  --timeout S   seconds an action may take to be answered (default 30)\n"
      "  --url URL     run the command on the serve --control at http://HOST:PORT\n"
      "  --token-file FILE  its token (else $ZIVIDA_TOKEN)\n"
      "  --help        this text; 'zivida-ctl COMMAND --help' explains a command,\n"
      "                '--help --all' every command\n"
      "  --version     print the version and end\n"
      "An option's value follows it as the next word or after '=' (--home=DIR).\n");
  const char* group = "";
  for (const Command& cmd : kCommands) {
    if (strcmp(group, cmd.group) != 0) {
      group = cmd.group;
      printf("\n%s:\n", group);
    }
    std::string head = std::string(cmd.name) + (cmd.usage[0] ? " " : "") + cmd.usage;
    if (head.size() > 24) {
      printf("  %s\n  %-24s %s\n", head.c_str(), "", cmd.summary);
    } else {
      printf("  %-24s %s\n", head.c_str(), cmd.summary);
    }
  }
  printf(
      "\nExit codes:\n"
      "  0  done (an action: answered)\n"
      "  1  failed (an action refused or failed, a missing or unreadable input file), or no\n"
      "     answer in time\n"
      "  2  bad usage\n"
      "  3  an action when no zivida-dacq runs on the run directory (PID_EXEC is 0 or\n"
      "     names no live process)\n");
}

void printCommandHelp(const Command& cmd) {
  std::string summary = cmd.summary;
  summary[0] = static_cast<char>(toupper(static_cast<unsigned char>(summary[0])));
  printf("usage: zivida-ctl [--home DIR] [--timeout S] %s%s%s\n\n%s.\n", cmd.name,
         cmd.usage[0] ? " " : "", cmd.usage, summary.c_str());
  if (cmd.detail[0]) printf("\n%s", cmd.detail);
  if (cmd.handler == cmdSet) {
    // The settings by name with the values each takes (the bash completion
    // reads its names from here too).
    printf("\nThe settings of zivida-dacq and their values:\n");
    for (const NetVarRow& row : kNetVars) {
      if (row.isSetting()) printf("  %-23s %s\n", row.name, settingRangeText(row).c_str());
    }
  }
  if (cmd.handler == cmdNamedAction) {
    printf(
        "\nWaits (--timeout, default 30 s) until zivida-dacq has answered: EXEC_Action and\n"
        "EXEC_Signal both 0 again. Then prints the outcome zivida-dacq published in\n"
        "EXEC_ResultText, if any, and exits 1 when EXEC_Result is not 0 (done): refused in\n"
        "this run state, a bad parameter, failed, or no such action. --json prints\n"
        "{\"action\", \"ok\", \"result\", \"text\"} instead (\"result\" null from a\n"
        "zivida-dacq that publishes no outcome).\n");
    if (cmd.action == ActionId::Start) {
      printf("A start answered as done is checked: the run must be going (DACQ_State 2).\n");
    }
    if (cmd.arg == ArgUse::File || cmd.arg == ArgUse::RawFile) {
      printf("A relative FILE is taken from the current directory.\n");
    }
    if (cmd.arg == ArgUse::RawFile) {
      printf("zivida-dacq creates FILE, or empties it when it exists; its directory must exist.\n"
             "Beside it zivida-dacq writes the run record FILE.json (run number, start time,\n"
             "boards with trace length and readout width, format, every setting), again at\n"
             "every start while FILE is open; a replay of FILE reads it.\n");
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Command line                                                              */
/* ------------------------------------------------------------------------ */

// Takes the value of an option given as "--opt VALUE" or "--opt=VALUE".
bool optionValue(int argc, char** argv, int* i, const char* opt, std::string* value) {
  // Returns false when the word is not this option, leaving *i and *value untouched so that
  // parseLine can try the next name. A true result means the option was recognised, not that its
  // value is good: the caller has to check that.
  const char* arg = argv[*i];
  size_t len = strlen(opt);
  // This is a prefix test, so what follows the prefix decides: '=' starts the value, the end of
  // the word means the value is the next word, and anything else is another option. "--homes"
  // passes here for "--home" but is turned down below because of the 's'.
  if (strncmp(arg, opt, len) != 0) return false;
  if (arg[len] == '=') {
    *value = arg + len + 1;
    return true;
  }
  if (arg[len] != '\0') return false;
  // The option is the last word. Moving *i on to argc ends the loop in parseLine. When a next word
  // does exist it is taken whatever it looks like, so "--home --json" names a directory called
  // "--json".
  if (*i + 1 >= argc) {
    *value = std::string();
    ++*i;
    return true;  // the caller sees the empty value and reports it
  }
  *value = argv[++*i];
  return true;
}

// A kValueOptions option at argv[*i], with its value; null when it is none.
const ValueOption* valueOption(int argc, char** argv, int* i, std::string* value) {
  for (const ValueOption& vo : kValueOptions) {
    if (optionValue(argc, argv, i, vo.name, value)) return &vo;
  }
  return nullptr;
}

// What parseLine collects for ctlMain. The options that concern a command go into ctx, which is
// handed to the handler; help, version and the run directory are dealt with by ctlMain itself.
struct Line {
  Context ctx;
  Args words;         // the command and its arguments
  bool help = false;
  bool version = false;
  bool homeGiven = false;
  std::string home;
};

// Splits the command line into options and words. Returns 0, or the bad-usage
// exit code after printing the error.
int parseLine(int argc, char** argv, Line* line) {
  bool literal = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    std::string value;
    if (literal || arg[0] != '-' || arg[1] != '-') {
      if (!literal && (strcmp(arg, "-h") == 0)) {
        line->help = true;
      } else {
        line->words.push_back(arg);
      }
      continue;
    }
    if (strcmp(arg, "--") == 0) {
      literal = true;
    } else if (strcmp(arg, "--help") == 0) {
      line->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      line->version = true;
    } else if (strcmp(arg, "--json") == 0) {
      line->ctx.json = true;
      line->ctx.optionsSeen |= kOptJson;
    } else if (strcmp(arg, "--log") == 0) {
      line->ctx.log = true;
      line->ctx.optionsSeen |= kOptLog;
    } else if (strcmp(arg, "--control") == 0) {
      line->ctx.control = true;
      line->ctx.optionsSeen |= kOptControl;
    } else if (strcmp(arg, "--all") == 0) {
      line->ctx.all = true;
      line->ctx.optionsSeen |= kOptAll;
    } else if (strcmp(arg, "--force") == 0) {
      line->ctx.force = true;
      line->ctx.optionsSeen |= kOptForce;
    } else if (strcmp(arg, "--create") == 0) {
      line->ctx.create = true;
      line->ctx.optionsSeen |= kOptCreate;
    } else if (const ValueOption* vo = valueOption(argc, argv, &i, &value)) {
      if (value.empty()) return usageError(nullptr, "%s needs a value", vo->name);
      line->ctx.values[__builtin_ctz(vo->bit)] = value;
      line->ctx.optionsSeen |= vo->bit;
    } else if (strcmp(arg, "--channels") == 0) {
      line->ctx.channels = true;
      line->ctx.optionsSeen |= kOptChannels;
    } else if (optionValue(argc, argv, &i, "--home", &value)) {
      if (value.empty()) return usageError(nullptr, "--home needs a directory");
      line->home = value;
      line->homeGiven = true;
      line->ctx.homeGiven = true;
    } else if (optionValue(argc, argv, &i, "--url", &value)) {
      if (value.empty()) return usageError(nullptr, "--url needs http://HOST:PORT");
      line->ctx.url = value;
    } else if (optionValue(argc, argv, &i, "--token-file", &value)) {
      if (value.empty()) return usageError(nullptr, "--token-file needs a file name");
      line->ctx.tokenFile = value;
    } else if (optionValue(argc, argv, &i, "--timeout", &value)) {
      if (!parseSeconds(value, &line->ctx.timeoutS)) {
        return usageError(nullptr, "--timeout needs a positive number of seconds, not '%s'",
                          value.c_str());
      }
    } else if (optionValue(argc, argv, &i, "--watch", &value)) {
      if (!parseSeconds(value, &line->ctx.watchS)) {
        return usageError(nullptr, "--watch needs a positive number of seconds, not '%s'",
                          value.c_str());
      }
      line->ctx.optionsSeen |= kOptWatch;
    } else if (optionValue(argc, argv, &i, "--count", &value)) {
      uint64_t n = 0;
      if (!parseUnsigned(value, 1, INT32_MAX, &n)) {
        return usageError(nullptr, "--count: %s",
                          numberErrorUnsigned(value, 1, INT32_MAX).c_str());
      }
      line->ctx.count = static_cast<long>(n);
      line->ctx.optionsSeen |= kOptCount;
    } else if (optionValue(argc, argv, &i, "--png", &value)) {
      if (value.empty()) return usageError(nullptr, "--png needs a file name");
      line->ctx.png = value;
      line->ctx.optionsSeen |= kOptPng;
    } else if (optionValue(argc, argv, &i, "--listen", &value)) {
      if (value.empty()) return usageError(nullptr, "--listen needs ADDR:PORT");
      line->ctx.listen = value;
      line->ctx.optionsSeen |= kOptListen;
    } else if (optionValue(argc, argv, &i, "--h5", &value)) {
      if (value.empty()) return usageError(nullptr, "--h5 needs a file name");
      line->ctx.h5 = value;
      line->ctx.optionsSeen |= kOptH5;
    } else if (optionValue(argc, argv, &i, "--allow-host", &value)) {
      // A DNS name or an address as a Host header gives it (IPv6 in brackets).
      bool ok = !value.empty() && value.size() <= 253;
      bool bracketed = ok && value.front() == '[' && value.back() == ']' && value.size() > 2;
      for (size_t k = bracketed ? 1 : 0; ok && k < value.size() - (bracketed ? 1 : 0); ++k) {
        char c = value[k];
        ok = isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || (bracketed && c == ':');
      }
      if (!ok) {
        return usageError(nullptr, "--allow-host needs a host name or address ([IPv6] in brackets), "
                          "not '%s'", escapeText(value.c_str()).c_str());
      }
      line->ctx.allowHosts.push_back(value);
      line->ctx.optionsSeen |= kOptAllowHost;
    } else if (optionValue(argc, argv, &i, "--csv", &value)) {
      if (value.empty()) return usageError(nullptr, "--csv needs a file name");
      line->ctx.csv = value;
      line->ctx.optionsSeen |= kOptCsv;
    } else if (optionValue(argc, argv, &i, "--cells", &value)) {
      size_t colon = value.find(':');
      uint64_t first = 0, last = 0;
      line->ctx.optionsSeen |= kOptCells;
      if (colon == std::string::npos && parseUint64(value, &line->ctx.cellCount)) {
        line->ctx.cellCountGiven = true;  // a count: spectrum add --cells N
        continue;
      }
      if (colon == std::string::npos || !parseUint64(value.substr(0, colon), &first) ||
          !parseUint64(value.substr(colon + 1), &last) || last < first) {
        return usageError(nullptr, "--cells needs A:B, two cell numbers with A <= B, not '%s'",
                          value.c_str());
      }
      line->ctx.cellsGiven = true;
      line->ctx.cellFirst = first;
      line->ctx.cellLast = last;
      line->ctx.optionsSeen |= kOptCells;
    } else if (optionValue(argc, argv, &i, "--rows", &value)) {
      uint64_t n = 0;
      if (!parseUnsigned(value, 1, 100000, &n)) {
        return usageError(nullptr, "--rows: %s", numberErrorUnsigned(value, 1, 100000).c_str());
      }
      line->ctx.rows = static_cast<int>(n);
      line->ctx.optionsSeen |= kOptRows;
    } else {
      return usageError(nullptr, "unknown option '%s'", arg);
    }
  }
  return 0;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Shared helpers                                                            */
/* ------------------------------------------------------------------------ */

namespace {

thread_local Capture* tCapture = nullptr;

// "zivida-ctl: TEXT" on stderr, after what stdout holds; into the thread's
// capture instead while it has one.
void vreport(const char* format, va_list ap) {
  if (tCapture != nullptr) {
    char line[1024];
    vsnprintf(line, sizeof line, format, ap);
    tCapture->errors += line;
    tCapture->errors += '\n';
    return;
  }
  fflush(stdout);
  fputs("zivida-ctl: ", stderr);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
}

}  // namespace

// Prints and returns, leaving the exit code to the caller. Text that comes from elsewhere must be
// passed as an argument to "%s", not as the format.
void error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(format, ap);
  va_end(ap);
}

Capture::Capture() { tCapture = this; }
Capture::~Capture() { tCapture = nullptr; }
Capture* currentCapture() { return tCapture; }

int usageError(const Command* cmd, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(format, ap);
  va_end(ap);
  if (tCapture != nullptr) return kCtlUsage;  // the usage lines are the console's
  if (cmd) {
    fprintf(stderr, "usage: zivida-ctl %s %s\nTry 'zivida-ctl %s --help'.\n", cmd->name,
            cmd->usage, cmd->name);
  } else {
    fprintf(stderr, "Try 'zivida-ctl --help'.\n");
  }
  return kCtlUsage;
}

bool parseInt32(const std::string& text, int32_t* value) {
  return parseInt32Value(text, value);
}

// Adds no limit below the full 64-bit range, so callers apply their own, as parseNameIndex does
// for the array length.
bool parseUint64(const std::string& text, uint64_t* value) {
  return parseUnsigned(text, 0, UINT64_MAX, value);
}

// Accepts a plain decimal number above 0 and up to 1e7, and writes *seconds only on success. It
// prints nothing; the caller words the error.
bool parseSeconds(const std::string& text, double* seconds) {
  if (text.empty()) return false;
  // Letting only digits and dots through keeps out forms that strtod would take: leading blanks,
  // signs, exponents, hexadecimal, "inf" and "nan".
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // "1.2.3" passes the character test, but strtod stops at the second dot, so *end is not the
  // terminator. For "." nothing is converted and end stays at the start, which fails the same way.
  // A very long row of digits overflows to infinity and is caught by isfinite; "0" fails the lower
  // limit.
  if (end == nullptr || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 1e7) return false;
  *seconds = v;
  return true;
}

// Prints its own usage error for the first rule that is broken, so the caller must only stop on
// false and not report again. A name has 1 to kNetNameMax bytes, each from 0x21 to 0x7e.
bool checkNetName(const Command* cmd, const std::string& name) {
  if (name.empty()) {
    usageError(cmd, "a NetVar name cannot be empty");
    return false;
  }
  if (name.size() > static_cast<size_t>(kNetNameMax)) {
    usageError(cmd, "NetVar name '%s' is %zu characters long; names have at most %d", name.c_str(),
               name.size(), kNetNameMax);
    return false;
  }
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) {
      // The name goes through escapeText because it may hold control bytes, which would otherwise
      // reach the terminal as they are.
      usageError(cmd, "NetVar name \"%s\" holds a blank or a byte that is not printable ASCII",
                 escapeText(name.c_str()).c_str());
      return false;
    }
  }
  return true;
}

// Splits "NAME" or "NAME[I]". An index of -1 tells the caller that no element was named. Errors
// are already printed when false comes back, and *name may have been set by then, so the outputs
// count only after true.
bool parseNameIndex(const Command* cmd, const std::string& text, std::string* name, int* index) {
  size_t open = text.find('[');
  *index = -1;
  if (open == std::string::npos) {
    // checkNetName would accept ']' as a printable character, so a text like "A5]" has to be
    // refused here.
    if (text.find(']') != std::string::npos) {
      usageError(cmd, "'%s' is not NAME or NAME[I]", text.c_str());
      return false;
    }
    *name = text;
    return checkNetName(cmd, *name);
  }
  *name = text.substr(0, open);
  // For "[5]" the part before the bracket is empty, and this check refuses it.
  if (!checkNetName(cmd, *name)) return false;
  // At least one character must stand between the brackets. In "A[5]" the bracket is at 1 and the
  // size is 4, just enough, and the substr below takes 4 - 1 - 2 = 1 character, "5". "A[]" has
  // size 3 and is refused, and so is "A[5]x", which does not end in ']'.
  if (text.back() != ']' || text.size() < open + 3) {
    usageError(cmd, "'%s' is not NAME or NAME[I]", text.c_str());
    return false;
  }
  std::string digits = text.substr(open + 1, text.size() - open - 2);
  uint64_t i = 0;
  // The bound is tested in 64 bits, before the cast to int, so a huge index cannot wrap round into
  // the valid range.
  if (!parseUint64(digits, &i) || i >= static_cast<uint64_t>(kNetArrayLength)) {
    usageError(cmd, "index '%s' of %s is not 0 to %d", digits.c_str(), name->c_str(),
               kNetArrayLength - 1);
    return false;
  }
  *index = static_cast<int>(i);
  return true;
}

const char* homeText() { return platformHome().c_str(); }

namespace {
volatile sig_atomic_t gWatchStop = 0;
void onWatchStop(int) { gWatchStop = 1; }
}  // namespace

WatchSignals::WatchSignals() {
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = onWatchStop;
  sigemptyset(&stop.sa_mask);
  gWatchStop = 0;
  sigaction(SIGINT, &stop, &oldInt_);
  sigaction(SIGTERM, &stop, &oldTerm_);
}

WatchSignals::~WatchSignals() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
}

bool watchStopped() { return gWatchStop != 0; }

void watchSleep(double seconds) {
  int64_t end = platformNowNs() + static_cast<int64_t>(seconds * 1e9);
  while (!gWatchStop) {
    int64_t left = end - platformNowNs();
    if (left <= 0) break;
    platformSleepMs(left > 50000000 ? 50 : (left + 999999) / 1000000);
  }
}

void watchDraw(const std::string& view, long frame) {
  if (isatty(STDOUT_FILENO)) {
    // Cursor home, the view, clear what the last view left.
    fputs("\033[H", stdout);
    for (size_t at = 0; at < view.size();) {
      size_t nl = view.find('\n', at);
      if (nl == std::string::npos) nl = view.size();
      fwrite(view.data() + at, 1, nl - at, stdout);
      fputs("\033[K\n", stdout);
      at = nl + 1;
    }
    fputs("\033[J", stdout);
  } else {
    if (frame > 0) fputs("\n", stdout);
    fputs(view.c_str(), stdout);
  }
  fflush(stdout);
}

std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool processAlive(pid_t pid) {
  // kill() gives 0 and negative numbers another meaning, process groups or all processes, so they
  // must not reach it.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks that the process can be signalled. EPERM means that it
  // exists but belongs to someone else, which counts as alive.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not yet reaped by its parent still
  // answers kill(); its state in /proc tells it apart (Z zombie, X dead).
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return true;  // no /proc: trust kill()
  char buf[512];
  // One byte is kept back for the terminator set below. The state stands near the start of the
  // line, so a cut tail does not matter.
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The name may hold ')' as well, hence the search from the end: in "42 (a) b) Z 1" the last ')'
  // is followed by a blank and then the state 'Z'. A line of another shape proves nothing, so the
  // answer of kill() stands.
  const char* close = strrchr(buf, ')');  // the command name may hold blanks
  if (close == nullptr || close[1] != ' ') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

// Turns text into printable ASCII on one line. A backslash is doubled in every case, so an escape
// in the result cannot be confused with the same characters in the input; a double quote is
// escaped only when quoted is set, for text that is put between quotes.
std::string escapeText(const char* text, bool quoted) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Works byte by byte, so a UTF-8 "é" comes out as \xC3\xA9. Two digits are written in
        // every case, which keeps the escape's length fixed when a hexadecimal digit follows it.
        if (*p < 0x20 || *p >= 0x7F) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02X", *p);
          out += hex;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out;
}

// Joins text only: the file need not exist, and ".." and symbolic links stay as they are. The
// result names the same file for a process with another working directory. An empty path stays
// empty, and if the working directory cannot be read the path comes back unchanged.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string dir(cwd);
  // In the root directory cwd is already "/", so "a.dat" becomes "/a.dat" and not "//a.dat".
  if (dir.back() != '/') dir += '/';
  return dir + path;
}

namespace {

// EPERM alone does not show that the run directory was turned down, so the platform layer's own
// record is asked as well; without its confirmation the error counts as Refused.
StoreState stateOf(int error) {
  if (error == ENOENT) return StoreState::Missing;
  if (error == EPERM && platformHomeProblem() == HomeProblem::Refused) return StoreState::Unsafe;
  return StoreState::Refused;
}

}  // namespace

StoreState openExistingStore() {
  // Cleared first so that an ENOENT left by an earlier call cannot make a failure that sets no
  // errno look like a missing store.
  errno = 0;
  if (netvarOpenExisting() == 0) return StoreState::Open;
  return stateOf(errno);
}

// For a caller whose own attempt to open the store has just failed. It reads errno, so no other
// call that may change errno can come between. Missing is folded into Refused.
StoreState storeOpenFailure() {
  return stateOf(errno) == StoreState::Unsafe ? StoreState::Unsafe : StoreState::Refused;
}

// Prints the message for the state and returns the matching exit code. missingText is a printf
// format that gets the run directory as its one argument, so it may hold a single %s and no other
// conversion.
int storeFailure(StoreState state, const char* missingText) {
  switch (state) {
    case StoreState::Open:
      return kCtlOk;
    case StoreState::Missing:
      // A missing store has two causes: there is no run directory at all, which gets its own
      // message, or the directory is there without a store, where the caller's text applies.
      if (platformHomeFd(false) < 0) {
        error("the run directory %s does not exist (nothing was set there and zivida-dacq has not "
              "run there)", homeText());
      } else {
        error(missingText, homeText());
      }
      return kCtlFailed;
    case StoreState::Unsafe:
      error("refusing the run directory %s (see above)", homeText());
      return kCtlUsage;
    case StoreState::Refused:
      error("cannot use the NetVar store in %s (see above)", homeText());
      return kCtlFailed;
  }
  // Reached only with a value outside the enumerators; a value inside them has returned from the
  // switch.
  return kCtlFailed;
}

// Gives the process number of the running zivida-dacq, or kNoProgram, kStoreUnsafe or
// kStoreFailure. The reason for a failure is already printed, so the caller only has to turn the
// result into an exit code.
pid_t findProgram() {
  StoreState state = openExistingStore();
  if (state != StoreState::Open) {
    int code = storeFailure(state, "no zivida-dacq runs in %s: there is no NetVar store");
    // No store means that no program runs here, which is kept apart from a store that exists but
    // cannot be used. storeFailure is called before this test because it also prints the message.
    if (state == StoreState::Missing) return kNoProgram;
    return code == kCtlUsage ? kStoreUnsafe : kStoreFailure;
  }
  NetVarInfo info;
  // Existence and kind are settled before getNetIntMem is called, so the read below deals with an
  // int variable that is there.
  if (!netvarFind("PID_EXEC", &info) || info.kind != NetKind::Int) {
    error("no zivida-dacq runs in %s: PID_EXEC is not set", homeText());
    return kNoProgram;
  }
  // Read once into a local, so the value that is checked is also the one reported and returned,
  // even if the shared variable changes meanwhile.
  int32_t pid = netGet(getNetIntMem("PID_EXEC"));
  if (pid <= 0) {
    error("no zivida-dacq runs in %s: PID_EXEC is %d", homeText(), pid);
    return kNoProgram;
  }
  // PID_EXEC can outlast its process, for instance after a kill, so a positive number is not yet
  // proof that the program runs.
  if (!processAlive(pid)) {
    error("no zivida-dacq runs in %s: PID_EXEC %d names no live process", homeText(), pid);
    return kNoProgram;
  }
  return pid;
}

}  // namespace ctl_internal

/* ------------------------------------------------------------------------ */
/* The tool                                                                  */
/* ------------------------------------------------------------------------ */

using namespace ctl_internal;

int ctlMain(int argc, char** argv) {
  Line line;
  int rc = parseLine(argc, argv, &line);
  if (rc != 0) return rc;
  if (line.version) {
    printf("zivida-ctl %s\n", ZIVIDA_VERSION);
    return kCtlOk;
  }

  // "help [COMMAND]" is the same as "[COMMAND] --help".
  if (!line.words.empty() && line.words[0] == "help") {
    line.words.erase(line.words.begin());
    line.help = true;
  }
  if (line.words.empty()) {
    if (line.help) {
      printOverview();
      // --help --all: every command's own help after the overview (the
      // manual page is made of it).
      if (line.ctx.all) {
        for (const Command& cmd : kCommands) {
          printf("\n");
          printCommandHelp(cmd);
        }
      }
      return kCtlOk;
    }
    return usageError(nullptr, "no command given");
  }
  const Command* cmd = findCommand(line.words[0]);
  // A node's status over HTTP, also where this build has no local status.
  if (cmd == nullptr && !line.ctx.url.empty() && line.words[0] == "status" && !line.help) {
    if (line.words.size() > 1) return usageError(nullptr, "too many arguments for status");
    rc = remoteStatus(line.ctx);
    fflush(stdout);
    return rc;
  }
  if (cmd == nullptr) return usageError(nullptr, "unknown command '%s'", line.words[0].c_str());
  if (line.help) {
    printCommandHelp(*cmd);
    return kCtlOk;
  }

  Args args(line.words.begin() + 1, line.words.end());
  if (static_cast<int>(args.size()) < cmd->minArgs) {
    return usageError(cmd, "%s needs more arguments", cmd->name);
  }
  if (static_cast<int>(args.size()) > cmd->maxArgs) {
    return usageError(cmd, "too many arguments for %s", cmd->name);
  }
  unsigned foreign = line.ctx.optionsSeen & ~cmd->options;
  if (foreign != 0) {
    int bit = __builtin_ctz(foreign);
    return usageError(cmd, "%s does not take %s", cmd->name, kOptionNames[bit]);
  }

  // Another computer: nothing of the local run directory is used.
  if (!line.ctx.url.empty()) {
    if (line.homeGiven) return usageError(nullptr, "--home and --url do not go together");
    rc = remoteCommand(line.ctx, *cmd, args);
    fflush(stdout);
    return rc;
  }
  if (!line.ctx.tokenFile.empty()) return usageError(nullptr, "--token-file goes with --url");

  if (line.homeGiven && line.home != platformHome()) {
    // The store and the events of another run directory may be mapped.
    netvarClose();
    eventsReset();
    platformSetHome(line.home);
  }
  // A run directory (or its spectra directory) that is not safe to use is
  // refused before anything is read or written there.
  if (platformHomeFd(false) < 0 && platformHomeProblem() == HomeProblem::Refused) {
    error("%s", platformProblemText());
    return kCtlUsage;
  }
  int spectra = cmd->handler == cmdSpectrum ? platformOpenSubdir("spectra", false) : -1;
  if (spectra >= 0) {
    close(spectra);
  } else if (cmd->handler == cmdSpectrum && platformHomeProblem() == HomeProblem::Refused) {
    error("%s", platformProblemText());
    return kCtlUsage;
  }
  rc = cmd->handler(line.ctx, *cmd, args);
  fflush(stdout);
  // A store shrunk under this process while it read it: what it printed
  // came from zero pages, not from the store.
  if (netvarStoreShrunk()) {
    error("the NetVar store %s was shrunk while zivida-ctl read it; what it printed is not "
          "the store's", platformPath("netvars").c_str());
    return kCtlFailed;
  }
  return rc;
}
