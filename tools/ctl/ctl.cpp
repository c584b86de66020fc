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

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {
namespace {

/* ------------------------------------------------------------------------ */
/* The command table                                                         */
/* ------------------------------------------------------------------------ */

constexpr int USR1 = 2;
constexpr int USR2 = 3;

// Named actions: {name, group, usage, summary, detail, min, max, options,
// handler, signal, code, off code, argument}.
#define NAMED(name, usage, summary, n, sig, code, arg) \
  {name, "Actions", usage, summary, "", n, n, 0, cmdNamedAction, sig, code, 0, ArgUse::arg}

const Command kCommands[] = {
    {"get", "NetVars", "NAME | NAME[I]",
     "print a NetVar (an int array: its 128 values)",
     "NAME[I] prints element I (0 to 127) of an int array. A block prints as hexadecimal\n"
     "lines up to its last non-zero byte. Works whether or not zivida-dacq runs; a missing\n"
     "store or variable is an error.\n",
     1, 1, 0, cmdGet, 0, 0, 0, ArgUse::None},
    {"set", "NetVars", "NAME VALUE | NAME[I] VALUE",
     "store an int or an array element; creates the store",
     "VALUE is a 32-bit integer, decimal or 0x hexadecimal. A run control sets values\n"
     "before it starts zivida-dacq, so the store and the variable are created when missing.\n",
     2, 2, 0, cmdSet, 0, 0, 0, ArgUse::None},
    {"set-string", "NetVars", "NAME TEXT", "store a string NetVar (at most 255 characters)",
     "A longer text is refused, never cut.\n", 2, 2, 0, cmdSetString, 0, 0, 0, ArgUse::None},
    {"list", "NetVars", "", "print every NetVar: name, kind and value",
     "Strings are shown quoted with control characters escaped.\n", 0, 0, 0, cmdList, 0, 0, 0,
     ArgUse::None},

    {"action", "Actions", "usr1|usr2 CODE [TEXT]",
     "send an action and wait for zivida-dacq to answer it",
     "Stores TEXT in EXEC_Parameter if given, CODE in EXEC_Action and 1 in EXEC_Signal,\n"
     "sets the signal event of the zivida-dacq named by PID_EXEC, then waits (--timeout)\n"
     "until EXEC_Action and EXEC_Signal are both 0 again. An earlier action still pending\n"
     "is waited for first, within the same time. After USR2 20 and 21 the answer that\n"
     "zivida-dacq leaves in EXEC_Parameter is printed.\n",
     2, 3, 0, cmdAction, 0, 0, 0, ArgUse::Text},
    {"interrupt", "Actions", "", "send INT (publish the counters now) and wait",
     "Stores 1 in EXEC_Signal, sets the INT event and waits until EXEC_Signal is 0.\n", 0, 0, 0,
     cmdInterrupt, 1, 0, 0, ArgUse::None},
    NAMED("stop", "", "stop the run (USR1 1)", 0, USR1, 1, None),
    NAMED("start", "", "start a run (USR1 2; needs a stop or reset first)", 0, USR1, 2, None),
    NAMED("setup", "", "set up the boards, clear the spectrum table (USR1 3)", 0, USR1, 3, None),
    NAMED("read-spectra", "FILE", "define spectra from a definition file (USR1 4)", 1, USR1, 4, File),
    NAMED("clear-stats", "", "clear the statistics counters (USR1 7)", 0, USR1, 7, None),
    NAMED("release-all-spectra", "", "release every spectrum (USR1 8)", 0, USR1, 8, None),
    NAMED("reset", "", "reset the run state to ready (USR1 9)", 0, USR1, 9, None),
    NAMED("define-spectrum", "TEXT", "define one spectrum from a definition (USR1 10)", 1, USR1,
          10, Text),
    NAMED("release-spectrum", "NAME", "release one spectrum (USR1 11)", 1, USR1, 11, SpecName),
    NAMED("clear-hardware", "", "clear the hardware configuration (USR1 12)", 0, USR1, 12, None),
    NAMED("reread-server", "", "read TS_Server and TS_Port again (USR2 3)", 0, USR2, 3, None),
    NAMED("end-config", "", "mark the end of the configuration (USR2 4)", 0, USR2, 4, None),
    NAMED("pause", "", "pause with handshake, or resume (USR2 7)", 0, USR2, 7, None),
    NAMED("raw-open", "FILE", "store the raw blocks in FILE (RawDataStorage, USR2 8)", 1, USR2,
          8, RawFile),
    NAMED("raw-close", "", "close the raw data storage file (USR2 9)", 0, USR2, 9, None),
    {"verbose", "Actions", "on|off", "transfer client verbose on or off (USR2 13 / 14)", "", 1, 1, 0,
     cmdNamedAction, USR2, 13, 14, ArgUse::OnOff},
    NAMED("scan", "TEXT", "set the scanning table parameters (USR2 16)", 1, USR2, 16, Text),
    NAMED("check-ts", "", "check the transport-stream connection (USR2 20)", 0,
          USR2, 20, None),
    NAMED("check-eb", "", "check the event-builder connection (USR2 21)", 0, USR2,
          21, None),
    {"terminate", "Actions", "", "end zivida-dacq (USR2 22; it exits with code 16)",
     "Returns once zivida-dacq has answered and its process has ended, so that a new one\n"
     "can be started on the run directory at once.\n",
     0, 0, 0, cmdNamedAction, USR2, 22, 0, ArgUse::None},
    NAMED("pause-now", "", "pause without handshake (USR2 23)", 0, USR2, 23, None),
    NAMED("resume", "", "resume a paused run (USR2 24)", 0, USR2, 24, None),

    {"spectrum", "Spectra", "create NAME BYTES | list | show NAME [--png FILE] | delete NAME",
     "create, list, show or delete spectra",
     "create NAME BYTES   a zero-filled spectrum of BYTES bytes (a positive multiple of 4:\n"
     "                    its cells are 32 bits); refused when it exists\n"
     "list                every spectrum with its length\n"
     "show NAME           a text histogram: summary, then one row per non-zero cell, or\n"
     "                    the cells from the first to the last non-zero one grouped into at\n"
     "                    most --rows N rows (default 64); bars fit the terminal width\n"
     "                    (COLUMNS, else the window, else 80)\n"
     "show NAME --png FILE  the spectrum drawn into a PNG file instead\n"
     "delete NAME         remove a spectrum (zivida-dacq keeps a mapping it holds)\n"
     "NAME is a plain file name: 1 to 31 characters, no '/', not starting with '.'.\n",
     1, 3, kOptPng | kOptRows, cmdSpectrum, 0, 0, 0, ArgUse::None},

    {"stats", "Statistics", "[--all] [--watch SECONDS [--count N]]",
     "the non-zero counters of DACQ_Stats with their rates",
     "Each row: index, count (DACQ_Stats), rate per second (DACQ_Rates) and what the\n"
     "counter counts. --all prints all 128. --watch SECONDS redraws the view in place every\n"
     "SECONDS, with the run state, until interrupted (or after --count N views).\n",
     0, 0, kOptAll | kOptWatch | kOptCount, cmdStats, 0, 0, 0, ArgUse::None},
    {"serve", "Statistics", "[--listen ADDR:PORT]",
     "serve /metrics, JSON and a live page of the run over HTTP",
     "Read-only: reads the run directory like the other commands and never writes it;\n"
     "goes on while zivida-dacq starts, stops and restarts. --listen ADDR:PORT (default\n"
     "127.0.0.1:9750; port 0 takes a free port): a numeric IPv4 address or [IPv6]; an\n"
     "address beyond loopback is served only when given. Paths: / the live page,\n"
     "/metrics (text exposition format), /api/status, /api/history, /api/spectra and\n"
     "/api/spectra/NAME?first=A&last=B&rebin=R. Ends on SIGINT or SIGTERM.\n",
     0, 0, kOptListen, cmdServe, 0, 0, 0, ArgUse::None},
};

#undef NAMED

const Command* findCommand(const std::string& name) {
  for (const Command& cmd : kCommands) {
    if (name == cmd.name) return &cmd;
  }
  return nullptr;
}

/* ------------------------------------------------------------------------ */
/* Help                                                                      */
/* ------------------------------------------------------------------------ */

void printOverview() {
  printf(
      "usage: zivida-ctl [--home DIR] [--timeout S] COMMAND [ARGS...]\n"
      "\n"
      "The run-control side of zivida-dacq: NetVars, actions, spectra and statistics.\n"
      "\n"
      "Options (before or after the command; '--' ends them):\n"
      "  --home DIR    run directory (default: $ZIVIDA_HOME, else /dev/shm/zivida)\n"
      "  --timeout S   seconds an action may take to be answered (default 30)\n"
      "  --help        this text; 'zivida-ctl COMMAND --help' explains a command\n");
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
      "\nExit codes: 0 done; 1 no answer in time, or another failure; 2 bad usage, or an\n"
      "action when no zivida-dacq runs (PID_EXEC is 0 or names no live process).\n");
}

void printCommandHelp(const Command& cmd) {
  std::string summary = cmd.summary;
  summary[0] = static_cast<char>(toupper(static_cast<unsigned char>(summary[0])));
  printf("usage: zivida-ctl [--home DIR] [--timeout S] %s%s%s\n\n%s.\n", cmd.name,
         cmd.usage[0] ? " " : "", cmd.usage, summary.c_str());
  if (cmd.detail[0]) printf("\n%s", cmd.detail);
  if (cmd.handler == cmdNamedAction) {
    printf(
        "\nWaits (--timeout, default 30 s) until zivida-dacq has answered: EXEC_Action and\n"
        "EXEC_Signal both 0 again.\n");
    if (cmd.arg == ArgUse::File || cmd.arg == ArgUse::RawFile) {
      printf("A relative FILE is taken from the current directory.\n");
    }
    if (cmd.arg == ArgUse::RawFile) {
      printf("zivida-dacq creates FILE, or empties it when it exists; its directory must exist.\n");
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Command line                                                              */
/* ------------------------------------------------------------------------ */

// Takes the value of an option given as "--opt VALUE" or "--opt=VALUE".
bool optionValue(int argc, char** argv, int* i, const char* opt, std::string* value) {
  const char* arg = argv[*i];
  size_t len = strlen(opt);
  if (strncmp(arg, opt, len) != 0) return false;
  if (arg[len] == '=') {
    *value = arg + len + 1;
    return true;
  }
  if (arg[len] != '\0') return false;
  if (*i + 1 >= argc) {
    *value = std::string();
    ++*i;
    return true;  // the caller sees the empty value and reports it
  }
  *value = argv[++*i];
  return true;
}

struct Line {
  Context ctx;
  Args words;         // the command and its arguments
  bool help = false;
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
    } else if (strcmp(arg, "--all") == 0) {
      line->ctx.all = true;
      line->ctx.optionsSeen |= kOptAll;
    } else if (optionValue(argc, argv, &i, "--home", &value)) {
      if (value.empty()) return usageError(nullptr, "--home needs a directory");
      line->home = value;
      line->homeGiven = true;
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
      int32_t n = 0;
      if (!parseInt32(value, &n) || n <= 0) {
        return usageError(nullptr, "--count needs a positive number, not '%s'", value.c_str());
      }
      line->ctx.count = n;
      line->ctx.optionsSeen |= kOptCount;
    } else if (optionValue(argc, argv, &i, "--png", &value)) {
      if (value.empty()) return usageError(nullptr, "--png needs a file name");
      line->ctx.png = value;
      line->ctx.optionsSeen |= kOptPng;
    } else if (optionValue(argc, argv, &i, "--listen", &value)) {
      if (value.empty()) return usageError(nullptr, "--listen needs ADDR:PORT");
      line->ctx.listen = value;
      line->ctx.optionsSeen |= kOptListen;
    } else if (optionValue(argc, argv, &i, "--rows", &value)) {
      int32_t n = 0;
      if (!parseInt32(value, &n) || n <= 0 || n > 100000) {
        return usageError(nullptr, "--rows needs a number from 1 to 100000, not '%s'",
                          value.c_str());
      }
      line->ctx.rows = n;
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

void error(const char* format, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, format);
  fputs("zivida-ctl: ", stderr);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
}

int usageError(const Command* cmd, const char* format, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, format);
  fputs("zivida-ctl: ", stderr);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
  if (cmd) {
    fprintf(stderr, "usage: zivida-ctl %s %s\nTry 'zivida-ctl %s --help'.\n", cmd->name,
            cmd->usage, cmd->name);
  } else {
    fprintf(stderr, "Try 'zivida-ctl --help'.\n");
  }
  return kCtlUsage;
}

bool parseInt32(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 24) return false;
  const char* s = text.c_str();
  bool negative = (*s == '-');
  if (*s == '-' || *s == '+') ++s;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0') return false;
  for (const char* p = s; *p; ++p) {
    bool digit = (base == 10) ? (*p >= '0' && *p <= '9') : (isxdigit(static_cast<unsigned char>(*p)) != 0);
    if (!digit) return false;
  }
  errno = 0;
  unsigned long long magnitude = strtoull(s, nullptr, base);
  if (errno == ERANGE) return false;
  // Hexadecimal may give the bit pattern of a negative value (0xFFFFFFFF).
  if (!negative && base == 16 && magnitude <= 0xFFFFFFFFull) {
    *value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    return true;
  }
  if (negative ? magnitude > 0x80000000ull : magnitude > 0x7FFFFFFFull) return false;
  *value = negative ? static_cast<int32_t>(-static_cast<long long>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return true;
}

bool parseUint64(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = v;
  return true;
}

bool parseSeconds(const std::string& text, double* seconds) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 1e7) return false;
  *seconds = v;
  return true;
}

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
  return true;
}

bool parseNameIndex(const Command* cmd, const std::string& text, std::string* name, int* index) {
  size_t open = text.find('[');
  *index = -1;
  if (open == std::string::npos) {
    if (text.find(']') != std::string::npos) {
      usageError(cmd, "'%s' is not NAME or NAME[I]", text.c_str());
      return false;
    }
    *name = text;
    return checkNetName(cmd, *name);
  }
  *name = text.substr(0, open);
  if (!checkNetName(cmd, *name)) return false;
  if (text.back() != ']' || text.size() < open + 3) {
    usageError(cmd, "'%s' is not NAME or NAME[I]", text.c_str());
    return false;
  }
  std::string digits = text.substr(open + 1, text.size() - open - 2);
  uint64_t i = 0;
  if (!parseUint64(digits, &i) || i >= static_cast<uint64_t>(kNetArrayLength)) {
    usageError(cmd, "index '%s' of %s is not 0 to %d", digits.c_str(), name->c_str(),
               kNetArrayLength - 1);
    return false;
  }
  *index = static_cast<int>(i);
  return true;
}

const char* homeText() { return platformHome().c_str(); }

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that has ended but was not yet reaped by its parent still
  // answers kill(); its state in /proc tells it apart (Z zombie, X dead).
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return true;  // no /proc: trust kill()
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* close = strrchr(buf, ')');  // the command name may hold blanks
  if (close == nullptr || close[1] != ' ') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

std::string escapeText(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20 || *p == 0x7F) {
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

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string dir(cwd);
  if (dir.back() != '/') dir += '/';
  return dir + path;
}

StoreState openExistingStore() {
  errno = 0;
  if (netvarOpenExisting() == 0) return StoreState::Open;
  return errno == EPROTO ? StoreState::Refused : StoreState::Missing;
}

pid_t findProgram() {
  switch (openExistingStore()) {
    case StoreState::Open:
      break;
    case StoreState::Missing:
      error("no zivida-dacq runs in %s: there is no NetVar store", homeText());
      return kNoProgram;
    case StoreState::Refused:
      error("cannot use the NetVar store in %s", homeText());
      return kStoreFailure;
  }
  NetVarInfo info;
  if (!netvarFind("PID_EXEC", &info) || info.kind != NetKind::Int) {
    error("no zivida-dacq runs in %s: PID_EXEC is not set", homeText());
    return kNoProgram;
  }
  int32_t pid = netGet(getNetIntMem("PID_EXEC"));
  if (pid <= 0) {
    error("no zivida-dacq runs in %s: PID_EXEC is %d", homeText(), pid);
    return kNoProgram;
  }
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

  // "help [COMMAND]" is the same as "[COMMAND] --help".
  if (!line.words.empty() && line.words[0] == "help") {
    line.words.erase(line.words.begin());
    line.help = true;
  }
  if (line.words.empty()) {
    if (line.help) {
      printOverview();
      return kCtlOk;
    }
    return usageError(nullptr, "no command given");
  }
  const Command* cmd = findCommand(line.words[0]);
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
    static const char* const kNames[] = {"--all", "--watch", "--count", "--png", "--rows",
                                         "--listen"};
    int bit = __builtin_ctz(foreign);
    return usageError(cmd, "%s does not take %s", cmd->name, kNames[bit]);
  }

  if (line.homeGiven && line.home != platformHome()) {
    // The store and the events of another run directory may be mapped.
    netvarClose();
    eventsReset();
    platformSetHome(line.home);
  }
  rc = cmd->handler(line.ctx, *cmd, args);
  fflush(stdout);
  return rc;
}
