// Run-control abuse during a run: undefined actions, every action in every
// run state, settings set to 0, negative and huge values, spectrum
// definitions that are malformed or name missing spectra, raw data storage
// paths that cannot be created and a disk that fills. Each must be
// answered, leave the program alive and the run's data intact.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "counters/counters.h"
#include "tests/system_support.h"

namespace {

class ControlFaultTest : public RunSystemTest {
 protected:
  // A board at a steady rate sending format 4 in mode 3 to a receiver,
  // histogramming into Pattern.
  void startRun(const std::string& sim = "boards=1,trace=16,width=4,seed=41,rate=4000",
                int channels = 1) {
    prepareRun(sim, channels);
    ASSERT_EQ(ctl({"reset"}), 0);
    ASSERT_EQ(ctl({"start"}), 0);
    ASSERT_EQ(get("DACQ_State"), 2);
  }
  void prepareRun(const std::string& sim, int channels = 1) {
    ASSERT_TRUE(startReceiver(3, 4, channels));
    configureStream();
    set("DACQ_HistEnable", 1);
    ASSERT_TRUE(startDacq(sim));
    ASSERT_EQ(ctl({"spectrum", "create", "Pattern", "65536"}), 0);
    ASSERT_EQ(ctl({"setup"}), 0);
    ASSERT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}), 0);
  }
  // The main loop and the acquisition go on: DACQ_Alive and the passes
  // with output grow.
  void expectAlive(const std::string& after) {
    int alive = get("DACQ_Alive");
    ASSERT_TRUE(waitUntil([&] { return get("DACQ_Alive") > alive + 10; }, 30000))
        << "the control loop stopped after " << after;
  }
  void expectAcquiring(const std::string& after) {
    ASSERT_EQ(ctl({"interrupt"}), 0) << after;
    int passes = stat(kStatPassOutput);
    ASSERT_TRUE(waitUntil(
        [&] {
          ctl({"interrupt"});
          return stat(kStatPassOutput) > passes + 50;
        },
        30000))
        << "no data decoded after " << after;
  }
  // Stops the run and checks that every event decoded reached the
  // receiver undamaged (MultFactor 1 throughout).
  void stopAndExpectEverythingDelivered() {
    ASSERT_EQ(ctl({"stop"}), 0);
    ASSERT_EQ(get("DACQ_State"), 1);
    ASSERT_EQ(ctl({"interrupt"}), 0);
    std::string summary = stopReceiver();
    EXPECT_EQ(summaryValue(summary, "events"), stat(kStatPassOutput)) << summary;
    EXPECT_EQ(summaryValue(summary, "format_errors"), 0);
    EXPECT_EQ(summaryValue(summary, "header_errors"), 0);
    EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
  }
};

// Codes no table holds, on both signals: reported on the console as
// always, answered as undefined to the run control (exit 1), nothing else
// changes.
TEST_F(ControlFaultTest, UndefinedActionsAreReportedAndAnswered) {
  startRun();
  struct Case {
    const char* signal;
    int code;
  };
  const Case cases[] = {{"usr1", -1},      {"usr1", 14},      {"usr1", 99},  {"usr1", INT_MAX},
                        {"usr1", INT_MIN}, {"usr2", -5},      {"usr2", 5},   {"usr2", 6},
                        {"usr2", 10},      {"usr2", 11},      {"usr2", 12},  {"usr2", 15},
                        {"usr2", 19},      {"usr2", 25},      {"usr2", 1000}, {"usr2", INT_MIN}};
  for (const Case& c : cases) {
    std::string text = std::string("Undefined action requested SIG") +
                       (c.signal[3] == '1' ? "USR1" : "USR2") + " (" + std::to_string(c.code) +
                       ")\n";
    std::string out;
    ASSERT_EQ(ctl({"action", c.signal, std::to_string(c.code)}, &out), 1) << text << out;
    EXPECT_EQ(get("EXEC_Result"), kResultUndefined) << text;
    EXPECT_NE(out.find("is undefined"), std::string::npos) << out;
    EXPECT_TRUE(dacq_.waitForOutput(text, 10000)) << text;
    EXPECT_EQ(get("EXEC_Action"), 0);
    EXPECT_EQ(get("DACQ_State"), 2);
  }
  expectAlive("undefined actions");
  expectAcquiring("undefined actions");
  stopAndExpectEverythingDelivered();
}

// Every action but terminate, sent in each run state with an empty
// EXEC_Parameter (a bad parameter for the actions that take one): each is
// answered with its outcome in EXEC_Result; zivida-ctl exits 0 only for an
// outcome done and otherwise prints the program's reason and exits 1; the
// state moves only as the action says; the refusals for the run state
// leave the program's console as silent as it always was; afterwards no
// thread is left behind.
TEST_F(ControlFaultTest, EveryActionInEveryRunState) {
  set("DACQ_UseReadOutThreads", 1);
  set("DACQ_TxEnable", 0);
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=42,rate=4000"));
  setString("EXEC_Parameter", "");
  std::string procTask = "/proc/" + std::to_string(dacq_.pid()) + "/task";
  auto threads = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(procTask)) (void)e, ++n;
    return n;
  };
  const int idleThreads = threads();

  enum State { Initial, Stopped, Running, Paused };
  State now = Initial;
  auto bring = [&](State s) {
    if (s == now) return;
    ASSERT_EQ(ctl({"stop"}), 0);
    if (s == Running || s == Paused) {
      ASSERT_EQ(ctl({"start"}), 0);
    }
    if (s == Paused) {
      ASSERT_EQ(ctl({"pause"}), 0);
    }
    now = s;
  };
  struct Act {
    const char* signal;
    int code;
  };
  std::vector<Act> acts;
  for (int c = 0; c <= 13; ++c) acts.push_back({"usr1", c});
  for (int c = 0; c <= 24; ++c)
    if (c != 22) acts.push_back({"usr2", c});
  // What an action does to the state it finds.
  auto next = [](State s, const Act& a) {
    bool usr1 = a.signal[3] == '1';
    bool going = s == Running || s == Paused;
    if (usr1 && (a.code == 1 || a.code == 9)) return Stopped;  // stop, reset
    if (usr1 && a.code == 2) return s == Stopped ? Running : s == Paused ? Running : s;
    if (usr1 && a.code == 3 && !going) return s == Initial ? Initial : Stopped;
    if (!usr1 && a.code == 7 && going) return s == Running ? Paused : Running;
    if (!usr1 && a.code == 23 && s == Running) return Paused;
    if (!usr1 && a.code == 24 && s == Paused) return Running;
    return s;
  };
  // The outcome it answers: the code and a part of the sentence (null:
  // any sentence).
  struct Expect {
    int result;
    const char* text;
  };
  auto expected = [](State s, const Act& a) -> Expect {
    const bool usr1 = a.signal[3] == '1';
    const bool going = s == Running || s == Paused;
    if (usr1) {
      switch (a.code) {
        case 2:
          if (s == Initial)
            return {kResultRefused,
                    "start refused: nothing is set up yet; set up, then reset or stop first"};
          if (s == Running) return {kResultRefused, "start refused: a run is going; stop it first"};
          if (s == Paused)
            return {kResultRefused,
                    "start refused: a run is going (its pause is ended); stop it first"};
          return {kResultDone, " started"};
        case 3:
          if (going) return {kResultRefused, "set up refused: a run is going; stop it first"};
          return {kResultDone, nullptr};
        case 4:
          return {kResultBadParameter,
                  "read spectrum definitions: no file named (EXEC_Parameter is empty)"};
        case 10:
          return {kResultBadParameter, "define spectrum: no spectrum name given"};
        case 11:
          return {kResultBadParameter, "release spectrum: no spectrum name given"};
        default:
          return {kResultDone, nullptr};
      }
    }
    switch (a.code) {
      case 5: case 6: case 10: case 11: case 12: case 15: case 19:
        return {kResultUndefined, "is undefined"};
      case 7:
        if (s == Running) return {kResultDone, "run paused"};
        if (s == Paused) return {kResultDone, "run resumed"};
        return {kResultRefused, "pause refused: no run is going"};
      case 8:
        return {kResultDone, "raw data storage on "};
      case 16:
        return {kResultBadParameter, "scanning table parameters \"\" begin with no number"};
      case 20: case 21:
        return {kResultDone, "channel 1 has no connection"};
      case 23:
        if (s == Running) return {kResultDone, "run paused without handshake"};
        if (s == Paused)
          return {kResultRefused, "pause without handshake refused: the run is paused already"};
        return {kResultRefused, "pause without handshake refused: no run is going"};
      case 24:
        if (s == Running) return {kResultDone, "the run was not paused"};
        if (s == Paused) return {kResultDone, "run resumed"};
        return {kResultRefused, "resume refused: no run is going"};
      default:
        return {kResultDone, nullptr};
    }
  };
  size_t sent = 0;
  int rawFiles = 0;
  for (State s : {Initial, Stopped, Running, Paused}) {
    for (const Act& a : acts) {
      // Start-up's state is reached once: stop and reset (which leave it)
      // are sent in the other states.
      if (s == Initial && a.signal[3] == '1' && (a.code == 1 || a.code == 9)) continue;
      bring(s);
      std::string what = std::string(a.signal) + " " + std::to_string(a.code) + " in state " +
                         std::to_string(static_cast<int>(s));
      // Raw data storage opens a new file only: each open gets a name of its own.
      if (a.signal[3] == '2' && a.code == 8)
        setString("RawDataStorage", data_ + "/raw-" + std::to_string(++rawFiles) + ".dat");
      // Empty: two answering actions leave their answer in it.
      storeString("EXEC_Parameter", "");
      const Expect e = expected(s, a);
      std::string out;
      const int rc = ctl({"action", a.signal, std::to_string(a.code)}, &out);
      ++sent;
      EXPECT_EQ(rc, e.result == kResultDone ? 0 : 1) << what << ": " << out;
      EXPECT_EQ(get("EXEC_Result"), e.result) << what << ": " << out;
      if (e.text != nullptr) {
        EXPECT_NE(out.find(e.text), std::string::npos) << what << ": " << out;
      }
      EXPECT_EQ(get("EXEC_Action"), 0) << what;
      EXPECT_EQ(get("EXEC_Signal"), 0) << what;
      now = next(s, a);
      // (After start-up a set-up publishes 1 while RunState stays 0.)
      if (now == Running || now == Paused) {
        EXPECT_EQ(get("DACQ_State"), 2) << what;
      } else if (now == Stopped) {
        EXPECT_EQ(get("DACQ_State"), 1) << what;
      }
      EXPECT_EQ(get("DACQ_Paused"), now == Paused ? 1 : 0) << what;
    }
  }
  EXPECT_EQ(sent, 4 * acts.size() - 2) << "all but stop and reset after start-up";
  bring(Stopped);
  expectAlive("every action");
  EXPECT_TRUE(waitUntil([&] { return threads() == idleThreads; }, 30000))
      << "threads left: " << threads() << " of " << idleThreads;
  // A refusal for the run state is told to the run control only.
  const std::string console = dacq_.output();
  EXPECT_EQ(console.find("refused"), std::string::npos) << console;
}

// A reset during a run ends the run's threads without a join; the next
// start must take over only once they are gone, run after run, with no
// thread or channel left behind.
TEST_F(ControlFaultTest, ResetDuringARunThenStartAgain) {
  prepareRun("boards=2,trace=16,width=4,seed=43,rate=4000", 2);
  auto tasks = [&] {
    int n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(dacq_.pid()) + "/task"))
      (void)e, ++n;
    return n;
  };
  const int idleTasks = tasks();
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(kStatPassOutput, 1));
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(ctl({i % 2 ? "pause" : "interrupt"}), 0);  // every other reset while paused
    ASSERT_EQ(ctl({"reset"}), 0);
    platformSleepMs(100);
    ASSERT_EQ(ctl({"start"}), 0);
    EXPECT_EQ(get("DACQ_State"), 2);
  }
  expectAcquiring("resets during the run");
  ASSERT_EQ(ctl({"stop"}), 0);
  // A board's threads never overlap: each ends before the next starts,
  // so no two threads share a board or a channel.
  for (int b = 1; b <= 2; ++b) {
    std::string start = "Starting acquisition loop for board " + std::to_string(b) + "\n";
    std::string end = "Ending acquisition loop for board " + std::to_string(b) + "\n";
    std::string seq;
    for (const std::string& line : splitLines(dacq_.output())) {
      if (line + "\n" == start) seq += 'S';
      if (line + "\n" == end) seq += 'E';
    }
    std::string alternating;
    for (int i = 0; i < 7; ++i) alternating += "SE";
    EXPECT_EQ(seq, alternating) << "board " << b;
  }
  EXPECT_EQ(tasks(), idleTasks) << "no acquisition thread is left";
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0) << summary;
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "connections"), 14) << "seven runs of two channels";
}

struct SettingCase {
  const char* name;
  int value;
};

// Settings set to odd values during a run: the run goes on and, once the
// values are back to normal, stops at once.
TEST_F(ControlFaultTest, SettingsSetToZeroNegativeAndHugeDuringARun) {
  startRun();
  const SettingCase cases[] = {
      {"Output_BufferSize", 0},  {"Output_BufferSize", -1}, {"Output_BufferSize", INT_MAX},
      {"DACQ_PushEnable", 0},    {"DACQ_PushEnable", -1},   {"DACQ_PushEnable", INT_MAX},
      {"DACQ_StatsTime", 0},     {"DACQ_StatsTime", -1},    {"DACQ_DebugMode3", -1},
      {"DACQ_DebugMode3", 0},    {"DACQ_MultFactor", 0},    {"DACQ_MultFactor", -1},
      {"DACQ_MultFactor", INT_MAX}, {"DACQ_DebugMode3", INT_MAX},
  };
  for (const SettingCase& c : cases) {
    std::string what = std::string(c.name) + " = " + std::to_string(c.value);
    storeInt(c.name, c.value);
    expectAlive(what);
    if (std::string(c.name) == "DACQ_MultFactor") {
      // Nothing is appended at 0 or below; at INT_MAX the thread sends
      // copy after copy of one event.
      int blocks = stat(kStatBlocksSent);
      if (c.value == INT_MAX) {
        EXPECT_TRUE(waitUntil([&] {
          ctl({"interrupt"});
          return stat(kStatBlocksSent) > blocks + 20;
        })) << what;
      }
      set(c.name, 1);
    } else if (std::string(c.name) == "DACQ_DebugMode3") {
      EXPECT_TRUE(dacq_.waitForOutput("DataAvailable = ", c.value > 1 ? 10000 : 1)
                  == (c.value > 1)) << what;
      set(c.name, 0);
    }
    expectAcquiring(what);
  }
  // A huge statistics period holds the rates; corrected, they come back
  // within a period, not after the huge one.
  int* rate13 = getNetIntArrayMem("DACQ_Rates", kStatPassOutput);
  storeInt("DACQ_StatsTime", INT_MAX);
  platformSleepMs(1500);  // the thread is in its long period now
  ASSERT_EQ(ctl({"set", "DACQ_Rates[13]", "0"}), 0);
  platformSleepMs(1500);
  EXPECT_EQ(netGet(rate13), 0) << "no rates during the long period";
  set("DACQ_StatsTime", 1);
  EXPECT_TRUE(waitUntil([&] { return netGet(rate13) > 0; }, 20000)) << "rates again";
  int64_t t0 = platformNowNs();
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_EQ(get("DACQ_State"), 1);
  EXPECT_LT(platformNowNs() - t0, 20'000'000'000) << "the stop is not held up";
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0) << summary;
  EXPECT_EQ(summaryValue(summary, "header_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
}

// DACQ_PushEnable is copied at each start: a huge copy holds the heartbeat
// (no flush requests) and the stop still sends everything; the next start
// with a sane value brings the heartbeat back. The board makes too few hits
// to fill an output buffer, so only a flush request sends them during the
// second run.
TEST_F(ControlFaultTest, HugePushEnableAtOneStartDoesNotStopTheHeartbeatForGood) {
  storeInt("DACQ_PushEnable", INT_MAX);
  startRun("boards=1,trace=16,width=4,seed=45,rate=50,hits=200");
  ASSERT_TRUE(waitStat(kStatPassOutput, 10, 30000));
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_EQ(ctl({"interrupt"}), 0);
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "events"), stat(kStatPassOutput)) << summary;
  ASSERT_TRUE(startReceiver(3, 4, 1, {}, true));
  set("DACQ_PushEnable", 1);
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_TRUE(waitUntil([&] {
    ctl({"interrupt"});
    return stat(kStatBlocksSent) > 0;
  })) << "a flush request sends the partly filled buffer";
  ASSERT_EQ(ctl({"stop"}), 0);
  summary = stopReceiver();
  EXPECT_GT(summaryValue(summary, "events"), 0) << summary;
}

// Spectrum definitions that are malformed, huge, out of range or name
// spectra that do not exist, by parameter text and by file, during a run:
// each is answered, the missing ones are reported, and the good spectrum
// keeps filling.
TEST_F(ControlFaultTest, BadSpectrumDefinitionsDuringARun) {
  startRun();
  const std::string longName(200, 'N');
  // Each with the outcome it is answered with: fields that are missing or
  // not numbers are read as 0, as the program always read them, so those
  // define Pattern at group 0 item 0; the others are bad parameters.
  struct Definition {
    std::string text;
    int result;
  };
  const Definition definitions[] = {
      {"", kResultBadParameter},
      {"   ", kResultBadParameter},
      {"Pattern", kResultDone},
      {"Pattern x y z w", kResultDone},
      {"Missing 1 0 0 0", kResultBadParameter},
      {longName + " 1 0 0 0", kResultBadParameter},
      {"../Pattern 1 0 0 0", kResultBadParameter},
      {"Pattern 2147483647 2147483647 2147483647 2147483647", kResultBadParameter},
      {"Pattern -1 -1 -1 -1", kResultBadParameter},
      {"Pattern 99999 0 0 0", kResultBadParameter},
      {"Pattern 1300 15 0 0", kResultDone},  // inside the table
      {"Pattern 0x7fffffff 077777777777 -0x80000000 99999999999999999999", kResultDone},
      {"Pattern 1 0 0 0 junk trailing words 1 2 3 4 5 6 7 8 9", kResultDone},
      {std::string(250, '9'), kResultBadParameter},
  };
  // Through EXEC_Parameter itself: zivida-ctl would refuse the longest.
  // A refused one is answered as not done, with its reason (exit 1).
  for (const Definition& d : definitions) {
    setString("EXEC_Parameter", d.text);
    std::string out;
    const int rc = ctl({"action", "usr1", "10"}, &out);
    EXPECT_EQ(rc, d.result == kResultDone ? 0 : 1) << d.text << "\n" << out;
    EXPECT_EQ(get("EXEC_Result"), d.result) << d.text << "\n" << out;
    if (d.result != kResultDone) {
      EXPECT_NE(out.find("zivida-ctl: "), std::string::npos) << d.text << "\n" << out;
    }
  }
  EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA Failed to allocate space for spectrum Missing\n", 10000));
  // The same by file, with binary junk and a missing file.
  std::string file = home_ + "/defs.txt";
  {
    std::ofstream f(file, std::ios::binary);
    for (const Definition& d : definitions) f << d.text << "\n";
    f << std::string("\x01\x02\xff\xfe\0\n", 6) << "Pattern 0 0 0 0\n";
  }
  std::string out;
  EXPECT_EQ(ctl({"read-spectra", file}, &out), 1) << out;
  EXPECT_NE(out.find("definitions of " + file + " refused; the first: "), std::string::npos)
      << out;
  EXPECT_EQ(ctl({"action", "usr1", "4", home_ + "/no-such-defs.txt"}, &out), 1);
  EXPECT_NE(out.find("spectrum definition file " + home_ +
                     "/no-such-defs.txt cannot be opened: No such file or directory"),
            std::string::npos)
      << out;
  EXPECT_TRUE(dacq_.waitForOutput(
      "Unable to open spectrum definition file " + home_ + "/no-such-defs.txt\n", 10000));
  EXPECT_EQ(ctl({"release-spectrum", "NoSuchSpectrum"}, &out), 1);
  EXPECT_NE(out.find("spectrum NoSuchSpectrum is not defined"), std::string::npos) << out;
  ASSERT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}), 0);
  uint32_t* pattern = sasGetSpecMem("Pattern");
  ASSERT_NE(pattern, nullptr);
  auto sum = [&] {
    uint64_t s = 0;
    for (int i = 0; i < 16384; ++i) s += std::atomic_ref<uint32_t>(pattern[i]).load();
    return s;
  };
  uint64_t before = sum();
  expectAlive("bad spectrum definitions");
  EXPECT_TRUE(waitUntil([&] { return sum() > before; })) << "the pattern fills on";
  stopAndExpectEverythingDelivered();
}

// Raw data storage paths that cannot be used, during a run: reported as 0
// on the console as always and as not done with the reason to the run
// control, nothing stored, a file already open is closed, and the run goes on. A
// name longer than the 95 characters the name buffer holds is refused
// whole, not cut into the name of another file.
TEST_F(ControlFaultTest, RawStoragePathsThatCannotBeCreated) {
  startRun();
  std::string good = data_ + "/raw.dat";
  setString("RawDataStorage", good);
  ASSERT_EQ(ctl({"action", "usr2", "8"}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + good + " (1)\n", 10000));
  std::string dir = data_ + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string longPath = dir + "/" + std::string(120, 'x');
  std::string cut = longPath.substr(0, 95);
  struct Bad {
    std::string path;
    int result;
    std::string why;
  };
  const Bad bad[] = {
      {data_ + "/no/such/dir/raw.dat", kResultBadParameter,
       "its directory " + data_ + "/no/such/dir cannot be opened"},
      {dir, kResultBadParameter, "raw data storage " + dir + " refused: it is a directory"},
      {"", kResultBadParameter, "no file named (RawDataStorage is empty)"},
      {longPath, kResultBadParameter, "characters refused: at most 95 are taken"},
      {good, kResultBadParameter,
       "raw data storage " + good + " refused: the file exists; remove it first"},
  };
  for (const Bad& b : bad) {
    const std::string& path = b.path;
    storeString("RawDataStorage", path);
    size_t seen = dacq_.output().size();
    std::string out;
    ASSERT_EQ(ctl({"action", "usr2", "8"}, &out), 1) << path << "\n" << out;
    EXPECT_EQ(get("EXEC_Result"), b.result) << path;
    EXPECT_NE(out.find(b.why), std::string::npos) << path << "\n" << out;
    EXPECT_TRUE(waitUntil([&] {
      return dacq_.output().find("Raw data storage on " + path + " (0)\n", seen) !=
             std::string::npos;
    }, 10000)) << path << "\n" << dacq_.output().substr(seen);
  }
  struct stat st {};
  EXPECT_NE(::stat(cut.c_str(), &st), 0) << "no file made under the cut name";
  // The good file was closed by the first failed open: it stops growing.
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  off_t size = st.st_size;
  EXPECT_EQ(size % 4096, 0);
  expectAcquiring("bad raw storage paths");
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  ASSERT_EQ(ctl({"raw-close"}), 0) << "closing when none is open does nothing";
  stopAndExpectEverythingDelivered();
}

// The raw data storage disk fills during a run (a 1 MiB tmpfs where the
// test may mount one; a device such as /dev/full is refused as a raw data
// storage file, see the run directory fault tests):
// the failure is reported once, the file keeps only whole blocks, the
// blocks it holds are the first ones read, and the run delivers on.
TEST_F(ControlFaultTest, RawStorageOnAFullDisk) {
  const bool tmpfs = true;
  std::string mnt = data_ + "/small";
  std::string raw = tmpfs ? mnt + "/raw.dat" : "/dev/full";
  if (tmpfs) {
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
  }
  struct Unmount {
    std::string dir;
    bool on;
    ~Unmount() {
      if (on) umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{mnt, tmpfs};
  prepareRun("boards=1,trace=16,width=4,seed=44,hits=40000");
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + raw + " (1)\n", 10000));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"raw-close"}), 0);
  std::string out = dacq_.output();
  EXPECT_EQ(countOf(out, "Raw data storage write failed with error 28: "), 1) << out;
  if (tmpfs) {
    std::string bytes = readFile(raw);
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_LE(bytes.size(), 1u << 20);
    EXPECT_EQ(bytes.size() % 4096, 0u) << "whole blocks only";
    // The file holds the first blocks the board made, in order.
    std::vector<uint8_t> blocks;
    int n = simGenerate(sim_.c_str(), 0, 1u << 20, &blocks, nullptr);
    ASSERT_GT(n, 0);
    ASSERT_LT(bytes.size(), blocks.size()) << "the disk was full before the run ended";
    EXPECT_EQ(memcmp(bytes.data(), blocks.data(), bytes.size()), 0);
  }
  // Every hit the board made was sent all the same.
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string summary = stopReceiver();
  EXPECT_EQ(summaryValue(summary, "adc_hits"), 40000) << summary;
}

// CPU clock ticks (user + system) of every thread of process pid, by thread id.
std::map<int, int64_t> threadTicks(int pid) {
  std::map<int, int64_t> ticks;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ticks;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = readFile(dir + "/" + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 15) {
      size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (fields.size() < 13) continue;  // state is field 3: utime 14, stime 15
    ticks[atoi(e->d_name)] = atoll(fields[11].c_str()) + atoll(fields[12].c_str());
  }
  closedir(d);
  return ticks;
}

// Ticks the threads not in before spent over ms milliseconds from now.
int64_t newThreadTicksOver(int pid, const std::map<int, int64_t>& before, int ms) {
  std::map<int, int64_t> first = threadTicks(pid);
  platformSleepMs(ms);
  std::map<int, int64_t> last = threadTicks(pid);
  int64_t spent = 0;
  for (const auto& [tid, t] : last)
    if (!before.count(tid)) spent += t - (first.count(tid) ? first[tid] : 0);
  return spent;
}

// Acquisition threads that have nothing to do cost next to nothing: held by
// a pause they block (well under 1% of a core for four boards), and boards
// that have made all their hits are polled with a back-off instead of flat
// out. The run goes on after the resume and delivers every event.
TEST_F(ControlFaultTest, PausedAndIdleAcquisitionThreadsDoNotSpin) {
  const int tick = static_cast<int>(sysconf(_SC_CLK_TCK));
  constexpr int kWindowMs = 3000;
  prepareRun("boards=4,trace=16,width=4,seed=41,rate=2000,hits=16000", 4);
  // The threads of the run are the ones that appear after the start.
  const std::map<int, int64_t> before = threadTicks(dacq_.pid());
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  expectAcquiring("the start");

  ASSERT_EQ(ctl({"pause"}), 0);
  platformSleepMs(300);
  int64_t paused = newThreadTicksOver(dacq_.pid(), before, kWindowMs);
  // Under 1% of one core over the window, for all four threads together.
  EXPECT_LT(paused * 100 * 1000, int64_t{tick} * kWindowMs)
      << paused << " ticks of " << tick << "/s in " << kWindowMs << " ms while paused";
  ASSERT_EQ(ctl({"pause"}), 0);  // resume
  expectAcquiring("the resume");

  // Every board runs dry after its 16000 hits (8 s after the start, the
  // pause included: the boards go on making hits meanwhile); the threads
  // keep polling.
  waitRunIdle();
  int64_t idle = newThreadTicksOver(dacq_.pid(), before, kWindowMs);
  // Polling flat out, four threads would take four cores; with the
  // back-off they take a small part of one, even under a sanitizer.
  EXPECT_LT(idle * 2 * 1000, int64_t{tick} * kWindowMs)
      << idle << " ticks of " << tick << "/s in " << kWindowMs << " ms with no block ready";
  stopAndExpectEverythingDelivered();
}

}  // namespace

namespace {

// DACQ_MultFactor 2147483647, as another run control could store it: at
// start-up and at every start it is refused with a message and 1 is used;
// stored during a run, each event is still appended at most 100 times, so
// stop, terminate and SIGTERM are answered and the program ends in order.
TEST_F(ControlFaultTest, AHugeMultFactorNeverWedgesStopTerminateOrSigterm) {
  assignNetInt("DACQ_MultFactor", 0, 1, INT_MAX);
  startRun();
  EXPECT_NE(dacq_.output().find("DACQ_MultFactor 2147483647 is outside its range: 0 to 100 - "
                                "refused, 1 is used\n"),
            std::string::npos)
      << dacq_.output();
  EXPECT_EQ(get("DACQ_MultFactor"), 1) << "the default, written back";
  const std::string refusalAtStart =
      "DACQ_MultFactor 2147483647 is outside its range: 0 to 100 - refused, 1 is used";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stop" : "SIGTERM");
    assignNetInt("DACQ_MultFactor", 0, 1, INT_MAX);
    expectAlive("a huge MultFactor");
    EXPECT_TRUE(waitStat(kStatBlocksSent, 20, 30000)) << "blocks still go out";
    if (round == 1) {
      dacq_.signal(SIGTERM);
      EXPECT_EQ(dacq_.waitExit(30000), 143) << dacq_.output();
      EXPECT_NE(dacq_.output().find("Terminated by SIGTERM"), std::string::npos);
      EXPECT_NE(dacq_.output().find(" stopped after "), std::string::npos)
          << "the run was stopped in order first";
      break;
    }
    ASSERT_GE(ctl({"--timeout", "30", "stop"}), 0);
    EXPECT_EQ(get("DACQ_State"), 1) << "the stop was answered and done";
    EXPECT_EQ(outcome().result, kResultDone);
    // Still stored: the next start refuses it and says so in its outcome.
    ASSERT_EQ(get("DACQ_MultFactor"), INT_MAX);
    ASSERT_GE(ctl({"start"}), 0);
    EXPECT_EQ(get("DACQ_State"), 2);
    Outcome o = outcome();
    EXPECT_EQ(o.result, kResultDone) << "the run started with the default";
    EXPECT_NE(o.text.find(refusalAtStart), std::string::npos) << o.text;
    EXPECT_EQ(get("DACQ_MultFactor"), 1);
  }
  stopReceiver();
}

// Every count, time and size the program guards, stored outside its range
// by a run control that bypasses zivida-ctl: refused with a message at
// start-up and again at a start, the default used (and written back where
// the program reads the variable live or replaces it), the start done and
// its outcome saying so.
TEST_F(ControlFaultTest, GuardedSettingsOutsideTheirRangeAreRefusedAtStartUpAndAtEveryStart) {
  struct Case {
    const char* name;
    int32_t stored;
    int32_t used;           // what the variable holds afterwards (stored: kept)
    bool everyStart;        // read again at every start
    const char* message;
  };
  const Case cases[] = {
      {"Xfer_ConnectTimeout", INT_MAX, 3000, false,
       "Xfer_ConnectTimeout 2147483647 is outside its range: 0 to 60000 - refused, 3000 is used"},
      {"Xfer_SendTimeout", 60001, 5000, false,
       "Xfer_SendTimeout 60001 is outside its range: 0 to 60000 - refused, 5000 is used"},
      {"Xfer_ReplyTimeout", INT_MAX, 5000, false,
       "Xfer_ReplyTimeout 2147483647 is outside its range: 0 to 60000 - refused, 5000 is used"},
      {"DACQ_MultFactor", 101, 1, true,
       "DACQ_MultFactor 101 is outside its range: 0 to 100 - refused, 1 is used"},
      {"DACQ_DelayTicks", 1000001, 200, true,
       "DACQ_DelayTicks 1000001 is outside its range: 0 to 1000000 - refused, 200 is used"},
      {"DACQ_StatsTime", -1, 1, true,
       "DACQ_StatsTime -1 is outside its range: 0 to 3600 - refused, 1 is used"},
      {"DACQ_PushEnable", INT_MAX, INT_MAX, true,
       "DACQ_PushEnable 2147483647 is outside its range: -1 to 62500 - refused, 0 is used"},
  };
  for (const Case& c : cases) storeInt(c.name, c.stored);
  prepareRun("boards=1,trace=16,width=4,seed=46,rate=2000");
  std::string console = dacq_.output();
  for (const Case& c : cases) {
    EXPECT_EQ(countOf(console, std::string(c.message) + "\n"), 1) << c.name << "\n" << console;
    EXPECT_EQ(get(c.name), c.used) << c.name;
  }
  EXPECT_NE(readFile(home_ + "/messages.log").find(cases[0].message), std::string::npos)
      << "logged as well";
  // Stored again before a start: the start refuses the ones it reads, is
  // done with the defaults and says so in its outcome.
  for (const Case& c : cases)
    if (c.everyStart) storeInt(c.name, c.stored);
  ASSERT_EQ(ctl({"reset"}), 0);
  std::string said;
  ASSERT_EQ(ctl({"start"}, &said), 0) << said;
  EXPECT_EQ(get("DACQ_State"), 2);
  EXPECT_NE(said.find("run 1 started; "), std::string::npos) << said;
  EXPECT_NE(said.find(" is outside its range: "), std::string::npos) << said;
  console = dacq_.output();
  for (const Case& c : cases) {
    EXPECT_EQ(countOf(console, std::string(c.message) + "\n"), c.everyStart ? 2 : 1)
        << c.name << "\n" << console;
  }
  EXPECT_EQ(get("DACQ_MultFactor"), 1);
  EXPECT_EQ(get("DACQ_StatsTime"), 1);
  expectAcquiring("guarded settings refused at the start");
  stopAndExpectEverythingDelivered();
}

// A terminate while every event asks for 2147483647 copies is answered.
TEST_F(ControlFaultTest, AHugeMultFactorDoesNotHoldTerminate) {
  startRun();
  assignNetInt("DACQ_MultFactor", 0, 1, INT_MAX);
  expectAlive("a huge MultFactor");
  ASSERT_GE(ctl({"--timeout", "30", "terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(30000), 16) << dacq_.output();
  stopReceiver();
}

// Server ports outside 1 to 65535, or whose last board's port would be,
// are refused with a message and 10305 used: never taken modulo 65536,
// which would send the data to another service (here a listener on the
// port the value wraps to, which must see no connection).
TEST_F(ControlFaultTest, ServerPortsOutOfRangeNeverWrap) {
  int wrapped = 0;
  int listener = listenOnFreeLoopbackPort(&wrapped);
  ASSERT_GE(listener, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{listener};
  ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  struct Case {
    int32_t port;
    const char* boards;
    std::string refusal;
  } cases[] = {
      {wrapped + 65536, "boards=1", "TS_Port " + std::to_string(wrapped + 65536) +
                                        " is outside its range: 1 to 65535 - refused, 10305 is used"},
      {999999, "boards=1", "TS_Port 999999 is outside its range: 1 to 65535 - refused, 10305 is used"},
      {-1, "boards=1", "TS_Port -1 is outside its range: 1 to 65535 - refused, 10305 is used"},
      {65535, "boards=2",
       "TS_Port 65535 is outside its range: board 2 would send on port 65536, above 65535 - "
       "refused, 10305 is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    setString("TS_Server", "127.0.0.1");
    assignNetInt("TS_Port", 0, 1, c.port);
    set("DACQ_TxEnable", 1);
    set("Xfer_ConnectTimeout", 200);
    ASSERT_TRUE(startDacq(std::string(c.boards) + ",trace=16,width=4,rate=1000"));
    ASSERT_GE(ctl({"setup"}), 0);
    ASSERT_GE(ctl({"reset"}), 0);
    ASSERT_GE(ctl({"start"}), 0);
    EXPECT_EQ(get("DACQ_State"), 2);
    EXPECT_TRUE(dacq_.waitForOutput(c.refusal + "\n", 10000)) << dacq_.output();
    // The run control that re-reads the server learns it from the outcome.
    ASSERT_GE(ctl({"reread-server"}), 0);
    Outcome o = outcome();
    EXPECT_EQ(o.result, kResultBadParameter);
    EXPECT_EQ(o.text, c.refusal);
    ASSERT_GE(ctl({"stop"}), 0);
    ASSERT_GE(ctl({"terminate"}), 0);
    EXPECT_EQ(dacq_.waitExit(20000), 16);
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "a connection reached the port " << c.port << " wraps to";
    if (accepted >= 0) close(accepted);
  }
}

}  // namespace
