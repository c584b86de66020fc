// Tests of zivida-ctl's actions: what it writes, in which order, how it
// finds the program and how it waits for the answer. A thread of the test
// plays zivida-dacq (waits on its events and answers like its dispatcher);
// forked children play a program that ends.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "services/services.h"
#include "tests/ctl_support.h"

namespace {

std::string eventName(pid_t pid, const char* signal) {
  return "Sig" + std::to_string(pid) + "_" + signal;
}

std::string readString(const char* name) {
  char text[kNetStringSize];
  readNetString(name, 0, 1, text, sizeof text);
  return text;
}

int readInt(const char* name) {
  int v = 0;
  readNetInt(name, 0, 1, &v);
  return v;
}

// Stands in for zivida-dacq in this process: publishes its pid, creates the
// three events and, on its own thread, answers each signal as the dispatcher
// does: INT clears EXEC_Signal; USR1 and USR2 clear EXEC_Signal, then
// EXEC_Action. USR2 20 and 21 leave an answer in EXEC_Parameter first.
class FakeProgram {
 public:
  struct Seen {
    int signal;             // 1 INT, 2 USR1, 3 USR2
    int action;             // EXEC_Action when the signal was taken
    std::string parameter;  // EXEC_Parameter then
    std::string raw;        // RawDataStorage then
  };

  explicit FakeProgram(int delayMs = 0) : delayMs_(delayMs) {
    pid_t pid = getpid();
    assignNetInt("PID_EXEC", 0, 1, pid);
    handles_[0] = eventCreate(eventName(pid, "INT").c_str());
    handles_[1] = eventCreate(eventName(pid, "USR1").c_str());
    handles_[2] = eventCreate(eventName(pid, "USR2").c_str());
    action_ = getNetIntMem("EXEC_Action");
    signal_ = getNetIntMem("EXEC_Signal");
    netPut(action_, 0);
    netPut(signal_, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeProgram() {
    stop_.store(true);
    thread_.join();
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // From now on every USR1/USR2 action is answered with this outcome in
  // EXEC_Result and EXEC_ResultText (kResultRunning while it is "carried out").
  void setOutcome(int result, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = result;
    outcomeText_ = text;
  }

 private:
  void clear(int* cell) { std::atomic_ref<int>(*cell).store(0, std::memory_order_release); }
  void run() {
    while (!stop_.load()) {
      int which = eventWaitAny(handles_, 3, 5);
      if (which < 0) continue;
      Seen s{which + 1, netGet(action_), readString("EXEC_Parameter"),
             readString("RawDataStorage")};
      if (delayMs_) platformSleepMs(delayMs_);
      if (s.signal == 3 && (s.action == 20 || s.action == 21)) {
        assignNetString("EXEC_Parameter", s.action == 20 ? "7" : "0");
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(s);
        if (s.signal != 1 && outcome_ != kNoOutcome) {
          assignNetString("EXEC_ResultText", outcomeText_.c_str());
          assignNetInt("EXEC_Result", 0, 1, outcome_);
        }
      }
      if (s.signal == 1) {
        if (netGet(signal_) == 1) clear(signal_);
      } else {
        clear(signal_);
        clear(action_);
      }
    }
  }

  static constexpr int kNoOutcome = -100;
  int outcome_ = kNoOutcome;
  std::string outcomeText_;
  int delayMs_;
  int handles_[3];
  int* action_;
  int* signal_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class CtlActionTest : public CtlTest {};

// A pid that named a process a moment ago.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}


/* ------------------------------------------------------------------------ */
/* Answered actions                                                          */
/* ------------------------------------------------------------------------ */

struct ActionCase {
  std::vector<std::string> words;
  int signal;
  int code;
  const char* parameter;  // EXEC_Parameter the program sees ("" untouched)
  const char* raw;        // RawDataStorage the program sees
  const char* out;        // what zivida-ctl prints
};

TEST_F(CtlActionTest, EveryActionReachesTheProgramWithItsCodeAndText) {
  // Relative paths are taken from zivida-ctl's directory, here the run's.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(home_.c_str()), 0);
  const std::string here = home_ + "/";
  const std::string defs = here + "defs.txt";
  const std::string raw = here + "run7.raw";
  FILE* f = fopen(defs.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const ActionCase cases[] = {
      {{"stop"}, 2, 1, "", "", ""},
      {{"start"}, 2, 2, "", "", ""},
      {{"setup"}, 2, 3, "", "", ""},
      {{"read-spectra", "defs.txt"}, 2, 4, defs.c_str(), "", ""},
      {{"read-spectra", defs}, 2, 4, defs.c_str(), "", ""},
      {{"clear-stats"}, 2, 7, "", "", ""},
      {{"release-all-spectra"}, 2, 8, "", "", ""},
      {{"reset"}, 2, 9, "", "", ""},
      {{"define-spectrum", "Adc1 1 0 4096"}, 2, 10, "Adc1 1 0 4096", "", ""},
      {{"release-spectrum", "Adc1"}, 2, 11, "Adc1", "", ""},
      {{"clear-hardware"}, 2, 12, "", "", ""},
      {{"reread-server"}, 3, 3, "", "", ""},
      {{"end-config"}, 3, 4, "", "", ""},
      {{"pause"}, 3, 7, "", "", ""},
      {{"raw-open", "run7.raw"}, 3, 8, "", raw.c_str(), ""},
      {{"raw-close"}, 3, 9, "", "", ""},
      {{"verbose", "on"}, 3, 13, "", "", ""},
      {{"verbose", "off"}, 3, 14, "", "", ""},
      {{"scan", "1 2 3 4 5"}, 3, 16, "1 2 3 4 5", "", ""},
      {{"check-ts"}, 3, 20, "", "", "7\n"},
      {{"check-eb"}, 3, 21, "", "", "0\n"},
      {{"pause-now"}, 3, 23, "", "", ""},
      {{"resume"}, 3, 24, "", "", ""},
      {{"action", "usr1", "5", "free text"}, 2, 5, "free text", "", ""},
      {{"action", "usr2", "-3"}, 3, -3, "", "", ""},
      {{"action", "usr2", "20"}, 3, 20, "", "", "7\n"},
      {{"interrupt"}, 1, 0, "", "", ""},
  };
  FakeProgram program;
  size_t expectedSeen = 0;
  for (const ActionCase& c : cases) {
    const std::string name = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
    assignNetString("EXEC_Parameter", "");
    assignNetString("RawDataStorage", "");
    CtlResult r = ctl([&] {
      std::vector<std::string> w = {"--timeout", "10"};
      w.insert(w.end(), c.words.begin(), c.words.end());
      return w;
    }());
    EXPECT_EQ(r.rc, kCtlOk) << name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, "") << name;
    std::vector<FakeProgram::Seen> seen = program.seen();
    ASSERT_EQ(seen.size(), ++expectedSeen) << name << ": exactly one signal per action";
    const FakeProgram::Seen& s = seen.back();
    EXPECT_EQ(s.signal, c.signal) << name;
    if (c.signal != 1) {
      EXPECT_EQ(s.action, c.code) << name;
    }
    EXPECT_EQ(s.parameter, c.parameter) << name << ": the text is there before the signal";
    EXPECT_EQ(s.raw, c.raw) << name;
    EXPECT_EQ(readInt("EXEC_Action"), 0) << name;
    EXPECT_EQ(readInt("EXEC_Signal"), 0) << name;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(CtlActionTest, AnActionWaitsForTheEarlierOneInsteadOfOverwritingIt) {
  // Another run control has just sent set-up; the program is slow to answer.
  FakeProgram program(30);
  netPut(getNetIntMem("EXEC_Action"), 3);
  netPut(getNetIntMem("EXEC_Signal"), 1);
  ASSERT_EQ(eventSet(eventOpen(eventName(getpid(), "USR1").c_str())), 0);
  CtlResult r = ctl({"--timeout", "10", "define-spectrum", "Late 1 0 16"});
  EXPECT_EQ(r.rc, kCtlOk) << r.err;
  std::vector<FakeProgram::Seen> seen = program.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].action, 3);
  EXPECT_EQ(seen[0].parameter, "") << "the earlier action kept its parameter";
  EXPECT_EQ(seen[1].action, 10);
  EXPECT_EQ(seen[1].parameter, "Late 1 0 16");
}

/* ------------------------------------------------------------------------ */
/* The outcome                                                               */
/* ------------------------------------------------------------------------ */

TEST_F(CtlActionTest, TheOutcomeIsPrintedAndAFailureExitsOne) {
  struct {
    std::vector<std::string> words;
    int result;
    const char* text;
    int state;  // DACQ_State after the answer (-1: not set)
    int rc;
    const char* out;
    const char* err;
  } cases[] = {
      {{"start"}, kResultRefused,
       "start refused: the run is set up but not reset; reset or stop first", 1, kCtlFailed, "",
       "zivida-ctl: start refused: the run is set up but not reset; reset or stop first\n"},
      {{"define-spectrum", "NoSuch 0 0 0 0"}, kResultBadParameter,
       "spectrum NoSuch does not exist", -1, kCtlFailed, "",
       "zivida-ctl: spectrum NoSuch does not exist\n"},
      {{"action", "usr1", "99"}, kResultUndefined, "", -1, kCtlFailed, "",
       "zivida-ctl: USR1 action 99: no such action\n"},
      {{"reset"}, kResultFailed, "line\nbreak", -1, kCtlFailed, "",
       "zivida-ctl: line\\nbreak\n"},
      {{"raw-close"}, kResultDone, "raw data storage closed", -1, kCtlOk,
       "raw data storage closed\n", ""},
      {{"stop"}, kResultDone, "", -1, kCtlOk, "", ""},
      // A start answered as done whose run does not go did not start.
      {{"start"}, kResultDone, "", 1, kCtlFailed, "",
       "zivida-ctl: start was answered, but the run is not going (DACQ_State 1)\n"},
      {{"start"}, kResultDone, "", 2, kCtlOk, "", ""},
      {{"define-spectrum", "A 1", "--json"}, kResultBadParameter, "spectrum A does not exist", -1,
       kCtlFailed,
       "{\"action\": \"define spectrum\", \"ok\": false, \"result\": 2, \"text\": "
       "\"spectrum A does not exist\"}\n",
       ""},
      {{"check-ts", "--json"}, kResultDone, "", -1, kCtlOk,
       "{\"action\": \"check transport-stream connection\", \"ok\": true, \"result\": 0, "
       "\"text\": \"\", \"answer\": \"7\"}\n",
       ""},
  };
  FakeProgram program;
  for (auto& c : cases) {
    program.setOutcome(c.result, c.text);
    if (c.state >= 0) assignNetInt("DACQ_State", 0, 1, c.state);
    std::vector<std::string> words = {"--timeout", "10"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    CtlResult r = ctl(words);
    EXPECT_EQ(r.rc, c.rc) << c.words[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
}

TEST_F(CtlActionTest, ClearPendingLeavesAnActionALiveProgramCarriesOut) {
  FakeProgram program;  // alive: this process
  auto pending = [](int result) {
    assignNetInt("EXEC_Result", 0, 1, result);
    netPut(getNetIntMem("EXEC_Action"), 3);
    netPut(getNetIntMem("EXEC_Signal"), 1);
  };
  pending(kResultRunning);
  CtlResult r = ctl({"clear-pending"});
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("is carrying out action 3 (EXEC_Result -1); nothing was cleared"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readInt("EXEC_Action"), 3);
  EXPECT_EQ(readInt("EXEC_Signal"), 1);
  // Not being carried out (the last outcome is an answer): stale, cleared.
  pending(kResultDone);
  r = ctl({"clear-pending"});
  EXPECT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_EQ(r.out, "cleared EXEC_Action 3, EXEC_Signal 1\n");
  EXPECT_EQ(readInt("EXEC_Action"), 0);
  // Marked as carried out by a program that is gone: stale too.
  pending(kResultRunning);
  assignNetInt("PID_EXEC", 0, 1, deadPid());
  r = ctl({"clear-pending"});
  EXPECT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_EQ(readInt("EXEC_Signal"), 0);
}

/* ------------------------------------------------------------------------ */
/* No program, no answer                                                     */
/* ------------------------------------------------------------------------ */

TEST_F(CtlActionTest, AnActionWhenNoProgramRunsExitsThreeAndWritesNothing) {
  const std::vector<std::string> commands[] = {
      {"stop"}, {"interrupt"}, {"check-ts"}, {"raw-open", "/tmp/x.raw"},
      {"action", "usr2", "22"}, {"define-spectrum", "A 1 0 8"}};
  for (const std::vector<std::string>& words : commands) {
    CtlResult r = ctl(words);
    EXPECT_EQ(r.rc, kCtlNoProgram) << words[0];
    EXPECT_NE(r.err.find("no zivida-dacq runs in " + home_ + ": there is no NetVar store"),
              std::string::npos)
        << r.err;
  }

  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // Wait until it has ended (it stays a zombie: not reaped yet).
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  struct {
    int pid;
    const char* why;
  } stale[] = {{0, "PID_EXEC is 0"},
               {-5, "PID_EXEC is -5"},
               {deadPid(), "names no live process"},
               {zombie, "names no live process"}};
  for (auto& s : stale) {
    assignNetInt("PID_EXEC", 0, 1, s.pid);
    assignNetString("EXEC_Parameter", "before");
    for (const std::vector<std::string>& words : commands) {
      CtlResult r = ctl(words);
      EXPECT_EQ(r.rc, kCtlNoProgram) << words[0] << " pid " << s.pid;
      EXPECT_NE(r.err.find(s.why), std::string::npos) << r.err;
    }
    EXPECT_EQ(readInt("EXEC_Action"), 0);
    EXPECT_EQ(readInt("EXEC_Signal"), 0);
    EXPECT_EQ(readString("EXEC_Parameter"), "before");
    EXPECT_EQ(readString("RawDataStorage"), "");
  }
  waitpid(zombie, nullptr, 0);
}

TEST_F(CtlActionTest, AProgramThatDoesNotAnswerInTimeGivesExitOne) {
  pid_t pid = getpid();  // alive, but nobody waits on its events
  assignNetInt("PID_EXEC", 0, 1, pid);
  for (const char* signal : {"INT", "USR1", "USR2"}) eventCreate(eventName(pid, signal).c_str());

  CtlResult r = ctl({"--timeout", "0.05", "stop"});
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("did not answer USR1 action 1 within 0.05 s"), std::string::npos) << r.err;
  EXPECT_EQ(readInt("EXEC_Action"), 1) << "the action was sent";
  EXPECT_EQ(readInt("EXEC_Signal"), 1);

  // That unanswered action is still pending: the next one must not overwrite it.
  r = ctl({"--timeout", "0.05", "define-spectrum", "B 1 0 8"});
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("an earlier action is still pending (EXEC_Action 1, EXEC_Signal 1)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readInt("EXEC_Action"), 1);
  EXPECT_EQ(readString("EXEC_Parameter"), "");

  netPut(getNetIntMem("EXEC_Action"), 0);
  netPut(getNetIntMem("EXEC_Signal"), 0);
  r = ctl({"interrupt", "--timeout", "0.05"});
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("did not answer INT"), std::string::npos) << r.err;
}

TEST_F(CtlActionTest, AProgramWithoutItsEventsIsAFailure) {
  assignNetInt("PID_EXEC", 0, 1, getpid());
  CtlResult r = ctl({"--timeout", "0.05", "reset"});
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("cannot open the event " + eventName(getpid(), "USR1")), std::string::npos)
      << r.err;
}

// A child that takes one USR2 signal and ends with code 16. With answer it
// first clears EXEC_Signal and EXEC_Action and PID_EXEC as terminate does;
// without, it ends before answering (as if it crashed).
pid_t childThatEndsOnUsr2(bool answer, int* ready) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    char go;
    close(pipeFds[1]);
    if (read(pipeFds[0], &go, 1) != 1) _exit(1);
    std::string name = "Sig" + std::to_string(getpid()) + "_USR2";
    int h = eventOpen(name.c_str());
    if (eventWaitAny(&h, 1, 10000) != 0) _exit(2);
    if (answer) {
      netPut(getNetIntMem("EXEC_Signal"), 0);
      netPut(getNetIntMem("EXEC_Action"), 0);
      platformSleepMs(50);  // its closing messages
      netPut(getNetIntMem("PID_EXEC"), 0);
    }
    _exit(16);
  }
  close(pipeFds[0]);
  *ready = pipeFds[1];
  return pid;
}

TEST_F(CtlActionTest, TerminateReturnsOnceTheProgramHasEnded) {
  struct {
    bool answer;
    const char* command;
    int rc;
    const char* errorText;
  } cases[] = {{true, "terminate", kCtlOk, ""},
               {false, "terminate", kCtlOk, ""},
               {false, "check-ts", kCtlFailed, "ended before it answered USR2"}};
  for (auto& c : cases) {
    netPut(getNetIntMem("EXEC_Action"), 0);
    netPut(getNetIntMem("EXEC_Signal"), 0);
    int ready = -1;
    pid_t child = childThatEndsOnUsr2(c.answer, &ready);
    ASSERT_GT(child, 0);
    assignNetInt("PID_EXEC", 0, 1, child);
    eventCreate(eventName(child, "USR1").c_str());
    eventCreate(eventName(child, "USR2").c_str());
    ASSERT_EQ(write(ready, "g", 1), 1);
    close(ready);
    CtlResult r = ctl({"--timeout", "10", c.command});
    EXPECT_EQ(r.rc, c.rc) << c.command << ": " << r.err;
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << r.err;
    if (c.answer) {
      // The child clears PID_EXEC only after its closing messages, just
      // before it ends: zivida-ctl did not return at the answer alone.
      EXPECT_EQ(readInt("PID_EXEC"), 0) << "zivida-ctl returned before the program ended";
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 16);
  }
}

TEST_F(CtlActionTest, TerminateAnsweredByAProgramThatStaysIsAFailure) {
  FakeProgram program;
  CtlResult r = ctl({"--timeout", "0.1", "terminate"});
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("answered terminate but has not ended within 0.1 s"), std::string::npos)
      << r.err;
  ASSERT_EQ(program.seen().size(), 1u);
  EXPECT_EQ(program.seen()[0].action, 22);
}

}  // namespace

namespace {

// spectrum add: one channel's spectrum created, defined at its group and
// item, and named; nothing left behind when the program refuses it.
TEST_F(CtlActionTest, SpectrumAddCreatesDefinesAndNamesAChannelsSpectrum) {
  FakeProgram program;
  struct {
    std::vector<std::string> words;
    int groupBase;
    const char* definition;  // what the program sees
    const char* file;        // the spectrum made
    uint32_t bytes;
  } cases[] = {
      {{"spectrum", "add", "--board", "2", "--channel", "5"}, 0, "B2C5 22 0 0 0", "B2C5", 262144},
      {{"spectrum", "add", "Tr", "--board=2", "--channel", "5", "--trailer", "2", "--shift", "4",
        "--cells", "1024"},
       9, "Tr 30 1 0 4", "Tr", 4096},
      {{"spectrum", "add", "--board", "8", "--channel", "15", "--trailer", "2"}, 1,
       "B8C15T2 128 1 0 0", "B8C15T2", 262144},
  };
  for (auto& c : cases) {
    assignNetInt("DACQ_GroupBase", 0, 1, c.groupBase);
    size_t before = program.seen().size();
    CtlResult r = ctl(c.words);
    ASSERT_EQ(r.rc, kCtlOk) << c.definition << ": " << r.err;
    ASSERT_EQ(program.seen().size(), before + 1);
    EXPECT_EQ(program.seen().back().action, 10);
    EXPECT_EQ(program.seen().back().parameter, c.definition);
    EXPECT_EQ(sasGetSpecLen(c.file), c.bytes) << c.file;
    EXPECT_NE(r.out.find(std::string("(\"") + c.definition + "\")"), std::string::npos) << r.out;
  }
  // Again with the same size: taken as it is and defined again.
  EXPECT_EQ(ctl({"spectrum", "add", "--board", "2", "--channel", "5"}).rc, kCtlOk);
  const std::vector<std::string> bad[] = {
      {"spectrum", "add", "--board", "9", "--channel", "0"},
      {"spectrum", "add", "--board", "1"},
      {"spectrum", "add", "--board", "1", "--channel", "16"},
      {"spectrum", "add", "--board", "1", "--channel", "1", "--trailer", "3"},
      {"spectrum", "add", "--board", "1", "--channel", "1", "--shift", "32"},
      {"spectrum", "add", "--board", "1", "--channel", "1", "--cells", "0:3"},
      {"spectrum", "add", "--board", "1", "--channel", "1", "--png", "x.png"},
      {"spectrum", "show", "B2C5", "--board", "1"},
      {"spectrum", "add", "a/b", "--board", "1", "--channel", "1"}};
  size_t seen = program.seen().size();
  for (const auto& words : bad) EXPECT_EQ(ctl(words).rc, kCtlUsage) << words[3];
  CtlResult other = ctl({"spectrum", "add", "--board", "2", "--channel", "5", "--cells", "10"});
  EXPECT_EQ(other.rc, kCtlFailed);
  EXPECT_NE(other.err.find("spectrum B2C5 exists with 65536 cells, not 10"), std::string::npos)
      << other.err;
  EXPECT_EQ(program.seen().size(), seen) << "nothing sent for a refused add";
  // The program refuses the definition: the spectrum made for it goes.
  program.setOutcome(kResultBadParameter, "group 3000 is out of range");
  CtlResult refused = ctl({"spectrum", "add", "--board", "3", "--channel", "1"});
  EXPECT_EQ(refused.rc, kCtlFailed);
  EXPECT_EQ(refused.err, "zivida-ctl: group 3000 is out of range\n");
  EXPECT_EQ(sasGetSpecLen("B3C1"), 0u) << "left behind";
}

// --calibration: kept beside the spectrum with its source and definition,
// as spectrum region and the export read them; a bad one sends nothing.
TEST_F(CtlActionTest, SpectrumAddKeepsTheCalibrationBesideTheSpectrum) {
  FakeProgram program;
  CtlResult r = ctl({"spectrum", "add", "--board", "1", "--channel", "3", "--cells", "2048",
                     "--calibration", "-2.5:0.25"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_EQ(readFile(home_ + "/spectrum-info/B1C3"),
            "calibration -2.5 0.25\ndefinition 4 0 0 0\nsource 1 3 1\n");
  for (const char* bad : {"1", "1:0", "a:b", ":2"})
    EXPECT_EQ(ctl({"spectrum", "add", "--board", "1", "--channel", "4", "--calibration", bad}).rc,
              kCtlUsage) << bad;
  EXPECT_EQ(program.seen().size(), 1u) << "nothing sent for a bad calibration";
  EXPECT_EQ(sasGetSpecLen("B1C4"), 0u);
}

}  // namespace
