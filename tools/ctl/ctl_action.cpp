// tools/ctl/ctl_action.cpp: actions and the INT signal, sent the way the run
// control sends them, and the wait for zivida-dacq's answer.
//
// The exchange, race-free only in this order: EXEC_Parameter, then
// EXEC_Action, then EXEC_Signal := 1, then the event "Sig<pid>_USR1" (or
// _USR2, _INT). zivida-dacq answers by storing 0 in EXEC_Signal and then in
// EXEC_Action. So an action is answered when both read 0 together, and a new
// action may only be written once both are 0: writing while the previous
// answer is half done would let its clearing of EXEC_Action wipe the new
// code, and the new action would be taken as answered without having run.
//
// The cells are one exchange for the whole run directory, so clients take
// turns: each holds an exclusive flock on <home>/ctl.lock from the check
// that nothing is pending to the answer (for terminate: to the end of the
// process). Any number of clients may run at once; each action runs
// exactly once, with its own signal, code and text, and each client reads
// its own answer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/json.h"
#include "platform/number.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {
namespace {

// zivida-dacq reads EXEC_Parameter and RawDataStorage into buffers of 96
// characters; a longer text would reach it cut, naming another file.
constexpr size_t kParameterMax = 95;
// Between looks at the answer: from 50 us, doubling, up to 1 ms. zivida-dacq
// is woken by the event at once and answers most actions within tens of
// microseconds, so a short first wait keeps scripted runs of many actions
// fast; the 1 ms cap keeps a long action cheap to wait for.
constexpr int64_t kPollFirstNs = 50000;
constexpr int64_t kPollMaxNs = 1000000;

// True once the deadline has passed, or the client the action runs for
// has gone (serve ending: its capture's cancel flag).
bool pastDeadline(int64_t deadline) {
  Capture* c = currentCapture();
  if (c != nullptr && c->cancel != nullptr && c->cancel->load(std::memory_order_acquire)) return true;
  return platformNowNs() >= deadline;
}

// Notes on the thread's capture, if any, that the action timed out.
void noteTimeout() {
  if (Capture* c = currentCapture()) c->timedOut = true;
}

// One poll step: sleeps *stepNs and doubles it up to the cap.
void pollPause(int64_t* stepNs) {
  struct timespec ts = {0, static_cast<long>(*stepNs)};
  nanosleep(&ts, nullptr);
  *stepNs = *stepNs * 2 > kPollMaxNs ? kPollMaxNs : *stepNs * 2;
}

int32_t loadCell(int* cell) { return std::atomic_ref<int>(*cell).load(std::memory_order_acquire); }
void storeCell(int* cell, int32_t v) {
  std::atomic_ref<int>(*cell).store(v, std::memory_order_release);
}

// What to send: the signal, the code (ignored for INT) and the text for a
// variable (EXEC_Parameter or RawDataStorage), if any.
struct Request {
  int signal = 0;
  int32_t code = 0;
  const char* textVar = nullptr;
  std::string text;
};

// The row of the request's action; null for INT and undefined codes.
const ActionRow* requestRow(const Request& req) {
  return req.signal == kSignalInt ? nullptr : findAction(req.signal, req.code);
}

// True when the request's action writes its answer into EXEC_Parameter.
bool answersInParameter(const Request& req) {
  const ActionRow* row = requestRow(req);
  return row != nullptr && row->answers;
}

// Checks a text for EXEC_Parameter or RawDataStorage; prints the error.
bool checkParameter(const Command& cmd, const std::string& text, const char* var) {
  if (text.size() > kParameterMax) {
    usageError(&cmd, "the text for %s is %zu characters; zivida-dacq reads at most %zu", var,
               text.size(), kParameterMax);
    return false;
  }
  return true;
}

/* ------------------------------------------------------------------------ */
/* The client lock                                                           */
/* ------------------------------------------------------------------------ */

// Who holds ctl.lock: the pid the kernel's lock table names for the file,
// what that process is, its state, and since when it holds the lock when
// it wrote that into the file (every zivida-ctl does, after taking it).
struct LockHolder {
  pid_t pid = 0;        // 0: unknown
  std::string comm;     // its command name, escaped
  char state = '?';     // R, S, D, T (stopped), t (traced), Z ...
  double heldS = -1.0;  // seconds it has held the lock; -1 unknown
};

bool stoppedState(char state) { return state == 'T' || state == 't'; }

// The holder of the flock on fd, from /proc/locks (the first FLOCK entry
// on fd's file that is not a waiter). False when none is found.
bool lockHolder(int fd, LockHolder* h) {
  *h = LockHolder{};
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  FILE* f = fopen("/proc/locks", "re");
  if (f == nullptr) return false;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strstr(line, "->") != nullptr || strstr(line, "FLOCK") == nullptr) continue;
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long ino = 0;
    char kind[16], mode[16], access[16];
    if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &maj, &min,
               &ino) != 7)
      continue;
    if (ino == st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev) && pid > 0) {
      h->pid = pid;
      break;
    }
  }
  fclose(f);
  if (h->pid == 0) return false;
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(h->pid));
  if (FILE* p = fopen(path, "re")) {
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    fclose(p);
    buf[n] = '\0';
    const char* open = strchr(buf, '(');
    const char* close = strrchr(buf, ')');
    if (open != nullptr && close != nullptr && close > open && close[1] == ' ') {
      h->comm = escapeText(std::string(open + 1, close).c_str(), false);
      h->state = close[2];
    }
  }
  // The holder's own note: "PID UNIX-SECONDS".
  char note[64] = {};
  ssize_t n = pread(fd, note, sizeof note - 1, 0);
  long notePid = 0;
  double since = 0;
  if (n > 0 && sscanf(note, "%ld %lf", &notePid, &since) == 2 && notePid == h->pid) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double held = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9 - since;
    if (held >= 0) h->heldS = held;
  }
  return true;
}

// "pid 123 (zivida-ctl, stopped) for 4.2 s", or what is known of it.
std::string holderText(const LockHolder& h) {
  if (h.pid == 0) return "a process that cannot be named";
  std::string text = "pid " + std::to_string(h.pid);
  if (!h.comm.empty() || h.state != '?') {
    text += " (" + h.comm;
    if (stoppedState(h.state)) text += h.comm.empty() ? "stopped" : ", stopped";
    text += ")";
  }
  if (h.heldS >= 0) {
    char held[32];
    snprintf(held, sizeof held, " for %.1f s", h.heldS);
    text += held;
  }
  return text;
}

// The client lock of the run directory, held while the descriptor is open.
class ClientLock {
 public:
  ~ClientLock() {
    if (fd_ >= 0) close(fd_);
  }
  // Takes the lock before the deadline; prints why not and returns false.
  // After a second of waiting it says once who holds the lock.
  bool take(int64_t deadline, double timeoutS) {
    if (!openFile()) return false;
    const int64_t start = platformNowNs();
    bool told = false;
    int64_t step = kPollFirstNs;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error("cannot lock %s: %s", platformPath("ctl.lock").c_str(), systemErrorText(errno).c_str());
        return false;
      }
      int64_t now = platformNowNs();
      if (pastDeadline(deadline)) {
        noteTimeout();
        LockHolder h;
        lockHolder(fd_, &h);
        error("%s held %s for the %g s this client waited; no action was sent%s",
              holderText(h).c_str(), platformPath("ctl.lock").c_str(), timeoutS,
              stoppedState(h.state)
                  ? ". It is stopped: 'zivida-ctl clear-pending --force' breaks its lock"
                  : "");
        return false;
      }
      if (!told && now - start >= 1000000000) {
        told = true;
        LockHolder h;
        lockHolder(fd_, &h);
        error("waiting for %s: held by %s", platformPath("ctl.lock").c_str(),
              holderText(h).c_str());
      }
      pollPause(&step);
    }
    writeNote();
    return true;
  }

  // Breaks the lock of a stopped holder: a new lock file takes the place
  // of the one it holds, so the clients after this one lock the new file.
  // Says whose lock it breaks; refuses a holder that is not stopped.
  // True when the lock is free to take now (broken, or not held).
  bool breakStopped() {
    if (!openFile()) return false;
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      flock(fd_, LOCK_UN);
      return true;  // nobody holds it
    }
    LockHolder h;
    if (!lockHolder(fd_, &h)) {
      error("%s is held, but its holder cannot be named; not broken",
            platformPath("ctl.lock").c_str());
      return false;
    }
    if (!stoppedState(h.state)) {
      error("%s is held by %s, which is not stopped; --force breaks only the lock of a stopped "
            "client", platformPath("ctl.lock").c_str(), holderText(h).c_str());
      return false;
    }
    std::string temp = "ctl.lock.new" + std::to_string(getpid());
    int fd = platformOpenFile(temp.c_str(), O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) {
      error("%s", platformProblemText());
      return false;
    }
    close(fd);
    int home = platformHomeFd(false);
    if (renameat(home, temp.c_str(), home, "ctl.lock") != 0) {
      error("cannot replace %s: %s", platformPath("ctl.lock").c_str(),
            systemErrorText(errno).c_str());
      unlinkat(home, temp.c_str(), 0);
      return false;
    }
    printf("broke %s held by %s; that client is no longer kept apart from the others: end it "
           "(kill %d)\n",
           platformPath("ctl.lock").c_str(), holderText(h).c_str(), static_cast<int>(h.pid));
    close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  bool openFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = platformOpenFile("ctl.lock", O_RDWR | O_CREAT);
    if (fd_ < 0) {
      error("%s", platformProblemText());
      return false;
    }
    return true;
  }
  // "PID UNIX-SECONDS": who holds the lock since when, for the waiters.
  // Best effort: a lock file that cannot be written still locks.
  void writeNote() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char note[64];
    int n = snprintf(note, sizeof note, "%d %lld.%03ld\n", static_cast<int>(getpid()),
                     static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000);
    if (ftruncate(fd_, 0) == 0 && pwrite(fd_, note, static_cast<size_t>(n), 0) < 0) {
      // nothing to do: the note only helps the messages of waiting clients
    }
  }

  int fd_ = -1;
};

/* ------------------------------------------------------------------------ */
/* The outcome                                                               */
/* ------------------------------------------------------------------------ */

// What zivida-dacq said of the action it answered: EXEC_Result and
// EXEC_ResultText, when the program publishes them (an older one does not).
struct Outcome {
  bool have = false;
  int32_t result = kResultDone;
  std::string text;
};

Outcome readOutcome() {
  Outcome o;
  int32_t code = 0;
  if (!readExistingInt(netName("EXEC_Result"), &code)) return o;
  o.have = true;
  o.result = code;
  NetVarInfo info;
  if (netvarFind(netName("EXEC_ResultText"), &info) && info.kind == NetKind::String) {
    char text[kNetStringSize];
    if (readNetString(netName("EXEC_ResultText"), 0, 1, text, sizeof text) == 0) o.text = text;
  }
  return o;
}

// The words of an outcome code.
const char* resultName(int32_t result) {
  switch (result) {
    case kResultRunning: return "still being carried out";
    case kResultDone: return "done";
    case kResultRefused: return "refused in this run state";
    case kResultBadParameter: return "bad parameter";
    case kResultFailed: return "failed";
    case kResultUndefined: return "no such action";
  }
  return "unknown outcome";
}

// Sends the request to the zivida-dacq of the run directory and waits for
// its answer within timeoutS. Returns the exit code.
int send(const Context& ctx, const Request& req) {
  pid_t pid = findProgram();
  if (pid == kNoProgram) return kCtlNoProgram;
  if (pid == kStoreUnsafe) return kCtlUsage;
  if (pid < 0) return kCtlFailed;
  const int64_t deadline = platformNowNs() + static_cast<int64_t>(ctx.timeoutS * 1e9);
  ClientLock lock;
  if (!lock.take(deadline, ctx.timeoutS)) return kCtlFailed;

  char eventName[64];
  signalEventName(eventName, sizeof eventName, static_cast<int>(pid), req.signal);
  int event = eventOpen(eventName);
  if (event < 0) {
    error("cannot open the event %s of zivida-dacq (pid %d): %s", eventName, static_cast<int>(pid),
          systemErrorText(errno).c_str());
    return kCtlFailed;
  }
  int* action = getNetIntMem("EXEC_Action");
  int* signal = getNetIntMem("EXEC_Signal");
  const bool isInt = (req.signal == kSignalInt);
  const ActionRow* row = requestRow(req);
  const bool terminate = row != nullptr && row->id == ActionId::Terminate;

  // An earlier action still pending is waited for first.
  int64_t step = kPollFirstNs;
  while (loadCell(signal) != 0 || loadCell(action) != 0) {
    if (!processAlive(pid)) {
      error("zivida-dacq (pid %d) ended", static_cast<int>(pid));
      return kCtlFailed;
    }
    if (pastDeadline(deadline)) {
      noteTimeout();
      // Under the client lock no zivida-ctl is half-way through an exchange:
      // what is left is a client that ended between its stores, or a run
      // control that does not take the lock.
      error("an earlier action is still pending (EXEC_Action %d, EXEC_Signal %d) and "
            "zivida-dacq (pid %d) has not answered it within %g s; no action was sent. A client "
            "probably ended between its stores, so no signal is on its way. If no other run "
            "control is at work on %s, clear it with 'zivida-ctl clear-pending'.",
            loadCell(action), loadCell(signal), static_cast<int>(pid), ctx.timeoutS, homeText());
      return kCtlFailed;
    }
    pollPause(&step);
  }

  Capture* capture = currentCapture();
  if (capture != nullptr) {
    int32_t state = 0;
    if (readExistingInt("DACQ_State", &state)) capture->stateBefore = state;
  }
  if (req.textVar != nullptr && assignNetString(req.textVar, req.text.c_str()) != 0) {
    error("cannot store %s", req.textVar);
    return kCtlFailed;
  }
  if (!isInt) storeCell(action, req.code);
  storeCell(signal, 1);
  if (eventSet(event) != 0) {
    error("cannot set the event %s: %s", eventName, systemErrorText(errno).c_str());
    return kCtlFailed;
  }
  if (capture != nullptr) capture->sent = true;

  step = kPollFirstNs;
  for (;;) {
    // EXEC_Signal first: zivida-dacq clears it before EXEC_Action.
    bool answered = loadCell(signal) == 0 && (isInt || loadCell(action) == 0);
    if (answered) break;
    if (!processAlive(pid)) {
      if (terminate) return kCtlOk;
      error("zivida-dacq (pid %d) ended before it answered %s", static_cast<int>(pid),
            signalSuffix(req.signal));
      return kCtlFailed;
    }
    if (pastDeadline(deadline)) {
      noteTimeout();
      if (isInt) {
        error("zivida-dacq (pid %d) did not answer INT within %g s", static_cast<int>(pid),
              ctx.timeoutS);
      } else {
        error("zivida-dacq (pid %d) did not answer %s action %d within %g s (EXEC_Action %d, "
              "EXEC_Signal %d)",
              static_cast<int>(pid), signalSuffix(req.signal), req.code, ctx.timeoutS,
              loadCell(action), loadCell(signal));
      }
      return kCtlFailed;
    }
    pollPause(&step);
  }

  std::string answer;  // what USR2 20 and 21 leave in EXEC_Parameter
  if (answersInParameter(req)) {
    char text[kNetStringSize];
    if (readNetString("EXEC_Parameter", 0, 1, text, sizeof text) != 0) {
      error("cannot read EXEC_Parameter");
      return kCtlFailed;
    }
    answer = text;
  }
  // The outcome (INT carries none), and for a start that was answered as
  // done, the run going: an answer can be another action's when a client
  // that skips the lock wiped the exchange.
  Outcome outcome = isInt ? Outcome{} : readOutcome();
  bool ok = !outcome.have || outcome.result == kResultDone;
  std::string failure;
  std::string what = row != nullptr ? std::string(row->name)
                                    : std::string(signalSuffix(req.signal)) + " action " +
                                          std::to_string(req.code);
  if (!ok) {
    failure = outcome.text.empty() ? what + ": " + resultName(outcome.result) : outcome.text;
  } else if (row != nullptr && row->id == ActionId::Start) {
    int32_t state = 0;
    if (readExistingInt(netName("DACQ_State"), &state) && state != 2) {
      ok = false;
      failure = "start was answered, but the run is not going (DACQ_State " +
                std::to_string(state) + ")";
    }
  }

  // Terminate returns once the process has ended, so that a new zivida-dacq
  // may be started on the run directory at once.
  while (ok && terminate && processAlive(pid)) {
    if (pastDeadline(deadline)) {
      noteTimeout();
      error("zivida-dacq (pid %d) answered terminate but has not ended within %g s",
            static_cast<int>(pid), ctx.timeoutS);
      return kCtlFailed;
    }
    pollPause(&step);
  }

  if (capture != nullptr) {
    // A client that is not the console (serve) takes the outcome whole.
    capture->answered = true;
    int32_t state = 0;
    if (readExistingInt("DACQ_State", &state)) capture->stateAfter = state;
    capture->haveResult = outcome.have;
    capture->result = outcome.result;
    capture->resultText = outcome.text;
    capture->ok = ok;
    capture->failure = failure;
    capture->answer = answer;
    return ok ? kCtlOk : kCtlFailed;
  }
  if (ctx.json) {
    printf("{\"action\": %s, \"ok\": %s, \"result\": %s, \"text\": %s", jsonQuote(what).c_str(),
           ok ? "true" : "false",
           outcome.have ? std::to_string(outcome.result).c_str() : "null",
           jsonQuote(ok ? outcome.text : failure).c_str());
    if (answersInParameter(req)) printf(", \"answer\": %s", jsonQuote(answer).c_str());
    printf("}\n");
    return ok ? kCtlOk : kCtlFailed;
  }
  if (answersInParameter(req)) printf("%s\n", escapeText(answer.c_str(), false).c_str());
  if (!ok) {
    error("%s", escapeText(failure.c_str(), false).c_str());
    return kCtlFailed;
  }
  if (!outcome.text.empty()) printf("%s\n", escapeText(outcome.text.c_str(), false).c_str());
  return kCtlOk;
}

}  // namespace

int cmdClearPending(const Context& ctx, const Command&, const Args&) {
  StoreState state = openExistingStore();
  if (state != StoreState::Open) return storeFailure(state, "no NetVar store in %s: nothing is pending");
  const int64_t deadline = platformNowNs() + static_cast<int64_t>(ctx.timeoutS * 1e9);
  ClientLock lock;
  if (ctx.force && !lock.breakStopped()) return kCtlFailed;
  if (!lock.take(deadline, ctx.timeoutS)) return kCtlFailed;
  NetVarInfo a, b;
  bool haveAction = netvarFind("EXEC_Action", &a) && a.kind == NetKind::Int;
  bool haveSignal = netvarFind("EXEC_Signal", &b) && b.kind == NetKind::Int;
  int32_t oldAction = haveAction ? loadCell(getNetIntMem("EXEC_Action")) : 0;
  int32_t oldSignal = haveSignal ? loadCell(getNetIntMem("EXEC_Signal")) : 0;
  if (oldAction == 0 && oldSignal == 0) {
    printf("nothing pending\n");
    return kCtlOk;
  }
  // An action that a live zivida-dacq is carrying out is not stale: its
  // answer will clear it, and clearing it now would let that answer wipe
  // the next client's action instead.
  int32_t result = 0, pid = 0;
  if (readExistingInt(netName("EXEC_Result"), &result) && result == kResultRunning &&
      readExistingInt(netName("PID_EXEC"), &pid) && processAlive(pid)) {
    error("zivida-dacq (pid %d) is carrying out action %d (EXEC_Result %d); nothing was "
          "cleared: it answers when it is done",
          static_cast<int>(pid), oldAction, result);
    return kCtlFailed;
  }
  // The order of zivida-dacq's own answer: EXEC_Signal, then EXEC_Action.
  if (haveSignal) storeCell(getNetIntMem("EXEC_Signal"), 0);
  if (haveAction) storeCell(getNetIntMem("EXEC_Action"), 0);
  printf("cleared EXEC_Action %d, EXEC_Signal %d\n", oldAction, oldSignal);
  return kCtlOk;
}

int sendAction(const Context& ctx, ActionId id, const std::string& parameter) {
  const ActionRow& row = actionRow(id);
  Request req;
  req.signal = row.signal;
  req.code = row.code;
  req.textVar = "EXEC_Parameter";
  req.text = parameter;
  return send(ctx, req);
}

int cmdAction(const Context& ctx, const Command& cmd, const Args& args) {
  Request req;
  if (args[0] == "usr1") {
    req.signal = kSignalUsr1;
  } else if (args[0] == "usr2") {
    req.signal = kSignalUsr2;
  } else {
    return usageError(&cmd, "the signal is usr1 or usr2, not '%s'", args[0].c_str());
  }
  if (!parseInt32(args[1], &req.code)) {
    return usageError(&cmd, "action code: %s", numberError(args[1], INT32_MIN, INT32_MAX).c_str());
  }
  if (args.size() > 2) {
    if (!checkParameter(cmd, args[2], "EXEC_Parameter")) return kCtlUsage;
    req.textVar = "EXEC_Parameter";
    req.text = args[2];
  }
  return send(ctx, req);
}

int cmdInterrupt(const Context& ctx, const Command&, const Args&) {
  Request req;
  req.signal = kSignalInt;
  return send(ctx, req);
}

int cmdNamedAction(const Context& ctx, const Command& cmd, const Args& args) {
  const ActionRow& row = actionRow(cmd.action);
  Request req;
  req.signal = row.signal;
  req.code = row.code;
  switch (cmd.arg) {
    case ArgUse::None:
      break;
    case ArgUse::Text:
      req.textVar = "EXEC_Parameter";
      req.text = args[0];
      break;
    case ArgUse::File: {
      req.textVar = "EXEC_Parameter";
      req.text = absolutePath(args[0]);
      // A missing or unreadable input file is a failure (exit 1), as for
      // every command that reads one.
      struct stat st;
      if (stat(req.text.c_str(), &st) != 0) {
        error("cannot open %s: %s", req.text.c_str(), strerror(errno));
        return kCtlFailed;
      }
      if (!S_ISREG(st.st_mode)) {
        error("%s is not a regular file", req.text.c_str());
        return kCtlFailed;
      }
      break;
    }
    case ArgUse::SpecName:
      if (!sasValidName(args[0].c_str())) {
        return usageError(&cmd, "'%s' is not a spectrum name (1 to %d characters, no '/', not "
                          "starting with '.')",
                          args[0].c_str(), kSpectrumNameMax);
      }
      req.textVar = "EXEC_Parameter";
      req.text = args[0];
      break;
    case ArgUse::OnOff:
      if (args[0] == "on") {
        req.code = row.code;
      } else if (args[0] == "off") {
        req.code = actionRow(cmd.actionOff).code;
      } else {
        return usageError(&cmd, "say on or off, not '%s'", args[0].c_str());
      }
      break;
    case ArgUse::RawFile: {
      req.textVar = "RawDataStorage";
      req.text = absolutePath(args[0]);
      // zivida-dacq creates the file (or empties it), not its directory.
      std::string dir = req.text.substr(0, req.text.rfind('/') + 1);
      struct stat st;
      if (req.text.back() == '/' || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return usageError(&cmd, "%s cannot be a file: no such directory", req.text.c_str());
      }
      break;
    }
  }
  if (req.textVar != nullptr && !checkParameter(cmd, req.text, req.textVar)) return kCtlUsage;
  return send(ctx, req);
}

}  // namespace ctl_internal

namespace ctl_internal {

// Waits until a zivida-dacq runs on the run directory and its control loop
// goes (PID_EXEC names a live process and DACQ_Alive moves), so that a
// script may send actions right after starting the program.
int cmdWait(const Context& ctx, const Command&, const Args&) {
  const int64_t deadline = platformNowNs() + static_cast<int64_t>(ctx.timeoutS * 1e9);
  int64_t step = kPollFirstNs;
  bool seen = false;
  for (;;) {
    NetVarInfo info;
    StoreState state = openExistingStore();
    // A store that is refused stays refused: say so once, do not wait.
    if (state == StoreState::Unsafe || state == StoreState::Refused) return storeFailure(state, "");
    if (state == StoreState::Open && netvarFind("PID_EXEC", &info) &&
        info.kind == NetKind::Int && netvarFind("DACQ_Alive", &info) && info.kind == NetKind::Int) {
      int32_t pid = loadCell(getNetIntMem("PID_EXEC"));
      if (pid > 0 && processAlive(pid)) {
        seen = true;
        int32_t before = loadCell(getNetIntMem("DACQ_Alive"));
        platformSleepMs(5);
        if (loadCell(getNetIntMem("DACQ_Alive")) != before) {
          printf("zivida-dacq (pid %d) runs in %s\n", static_cast<int>(pid), homeText());
          return kCtlOk;
        }
      }
    }
    if (platformNowNs() >= deadline) {
      if (!seen) {
        error("no zivida-dacq runs in %s after %g s", homeText(), ctx.timeoutS);
        return kCtlNoProgram;
      }
      error("zivida-dacq in %s has not reached its control loop within %g s", homeText(),
            ctx.timeoutS);
      return kCtlFailed;
    }
    pollPause(&step);
  }
}

}  // namespace ctl_internal
