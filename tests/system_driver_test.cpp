// System tests of board driver plugins: zivida-dacq refusing plugins at
// start-up, runs through the simulated crate as a plugin beside the
// built-in crate, and zivida-drivercheck against the simulated plugin and
// against test plugins (tests/testdriver.c) that each break one rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/system_support.h"

namespace {

std::string testDriver(const std::string& variant) {
  return buildPath(("tests/testdriver-" + variant + ".so").c_str());
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::string bytes = readFile(from);
  if (bytes.empty()) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return out.good() && chmod(to.c_str(), mode) == 0;
}

/* ------------------------------------------------------------------------ */
/* zivida-dacq start-up                                                      */
/* ------------------------------------------------------------------------ */

struct RefusedCase {
  const char* name;
  // Makes the plugin file in dir and returns its path ("" to skip, with
  // the reason in *skip).
  std::string (*make)(const std::string& dir, std::string* skip);
  const char* sim;     // ZIVIDA_SIM for the plugin, or null
  const char* reason;  // what the message must say
};

const RefusedCase kRefused[] = {
    {"Missing", [](const std::string& dir, std::string*) { return dir + "/none.so"; }, nullptr,
     "cannot open it: No such file or directory"},
    {"Directory", [](const std::string& dir, std::string*) { return dir; }, nullptr,
     "it is not a regular file"},
    {"NotASharedObject",
     [](const std::string& dir, std::string*) {
       std::string p = dir + "/text.so";
       std::ofstream(p) << "not a shared object, only text\n";
       chmod(p.c_str(), 0644);
       return p;
     },
     nullptr, "it cannot be loaded: " /* dlerror's text follows */},
    {"GroupWritable",
     [](const std::string& dir, std::string*) {
       std::string p = dir + "/groupw.so";
       copyFile(testDriver("good"), p, 0664);
       return p;
     },
     nullptr, "it is writable by group or others (mode 0664"},
    {"OthersWritable",
     [](const std::string& dir, std::string*) {
       std::string p = dir + "/otherw.so";
       copyFile(testDriver("good"), p, 0646);
       return p;
     },
     nullptr, "it is writable by group or others (mode 0646"},
    {"OwnedByAnotherUser",
     [](const std::string& dir, std::string* skip) -> std::string {
       std::string p = dir + "/foreign.so";
       copyFile(testDriver("good"), p, 0755);
       if (geteuid() != 0 || chown(p.c_str(), 65534, 65534) != 0) {
         *skip = "needs root to give a file to another user";
         return "";
       }
       return p;
     },
     nullptr, "it is owned by uid 65534, neither by this user"},
    {"NoEntryFunction",
     [](const std::string&, std::string*) { return testDriver("no_symbol"); }, nullptr,
     "it has no function zivida_driver_v2 or zivida_driver_v1"},
    {"OtherAbiVersion", [](const std::string&, std::string*) { return testDriver("abi"); },
     nullptr, "its zivida_driver_v1 gives driver ABI version 2; this program speaks versions 1 "
     "and 2, each from its own function"},
    {"NoReadFunction", [](const std::string&, std::string*) { return testDriver("no_read"); },
     nullptr, "its driver gives no read (NULL)"},
    {"NoDriver", [](const std::string&, std::string*) { return testDriver("null_driver"); },
     nullptr, "zivida_driver_v1 returned no driver (NULL)"},
    {"SimPluginBadCrate", [](const std::string&, std::string*) { return buildPath(kSimDriver); },
     "boards=2,trace=banana", "zivida_driver_v2 returned no driver (NULL)"},
};

class RefusedPlugin : public ZividaHomeTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused plugin ends the program with exit code 3 and a message naming
// the file and the reason, before the run directory is even made: nothing
// of the program or the plugin is left behind.
TEST_P(RefusedPlugin, EndsWithCode3NamingFileAndReason) {
  const RefusedCase& c = GetParam();
  std::string skip;
  std::string plugin = c.make(home_, &skip);
  if (plugin.empty()) GTEST_SKIP() << skip;
  std::string runDir = home_ + "/run";
  std::vector<std::string> env = {"ZIVIDA_HOME=" + runDir, "ZIVIDA_DRIVER=" + plugin};
  if (c.sim) env.push_back(std::string("ZIVIDA_SIM=") + c.sim);
  ChildProcess dacq;
  ASSERT_TRUE(dacq.start(kDacq, {}, env, home_ + "/dacq.out"));
  EXPECT_EQ(dacq.waitExit(20000), 3) << dacq.output();
  std::string out = dacq.output();
  EXPECT_NE(out.find("zivida-dacq: driver plugin " + plugin + " refused: " + c.reason),
            std::string::npos)
      << out;
  if (c.sim) {
    EXPECT_NE(out.find("ZIVIDA_SIM: trace: 'banana' is not a whole number"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("Creating NetVars"), std::string::npos) << out;
  struct stat st;
  EXPECT_NE(stat(runDir.c_str(), &st), 0) << "the run directory was made";
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPlugin, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A plugin that keeps the rules is named in the log and its boards are
// found: the test driver has one digitiser board and one of the other
// family.
TEST_F(RunSystemTest, PluginIsNamedAndItsBoardsAreFound) {
  std::string plugin = testDriver("good");
  ChildProcess dacq;
  ASSERT_TRUE(dacq.start(kDacq, {}, {"ZIVIDA_HOME=" + home_, "ZIVIDA_DRIVER=" + plugin},
                         home_ + "/dacq.out"));
  ASSERT_TRUE(dacq.waitForOutput("Data Acquisition now all ready to start\n", 20000))
      << dacq.output();
  ASSERT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq.waitExit(10000), 16);
  std::string out = dacq.output();
  EXPECT_NE(out.find("Board driver: test driver 0.1 (" + plugin + ")\n"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "Board VHS-ADC-8/16 found -> Slot ID[0] \n"), 1) << out;
  EXPECT_EQ(out.find("Slot ID[1]"), std::string::npos) << out;
}

/* ------------------------------------------------------------------------ */
/* Runs: plugin and built-in crate                                           */
/* ------------------------------------------------------------------------ */

enum class Crate { Plugin, PluginAbi1, BuiltIn };

class CrateRun : public RunSystemTest, public ::testing::WithParamInterface<Crate> {};

// The same lossless run through the simulated crate as a plugin (which the
// acquisition threads wait on), as a plugin of ABI 1 (which they poll with
// sleeps) and through the crate built into the program: every hit made
// arrives either way. The boards are paced, so that the threads idle
// between blocks: they wait, gather and poll.
TEST_P(CrateRun, EveryHitArrives) {
  builtinCrate_ = GetParam() == Crate::BuiltIn;
  if (GetParam() == Crate::PluginAbi1) driver_ = kSimDriverAbi1;
  ASSERT_TRUE(startReceiver(3, 4, 2));
  setString("TS_Server", "127.0.0.1");
  set("TS_Port", port_);
  set("Format_Option", 4);
  set("DACQ_UseReadOutThreads", 1);
  set("DACQ_TxEnable", 1);
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=21,hits=50000,rate=100000"));
  EXPECT_EQ(dacq_.output().find("Board driver: zivida simulated crate ") != std::string::npos,
            !builtinCrate_)
      << dacq_.output();
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);
  std::string summary = stopReceiver();
  SimCounts b1 = made(0), b2 = made(1);
  EXPECT_EQ(b1.adcHits, 50000u);
  EXPECT_EQ(summaryValue(summary, "adc_hits"), static_cast<int64_t>(b1.adcHits + b2.adcHits))
      << summary;
  EXPECT_EQ(summaryValue(summary, "sync_records"), static_cast<int64_t>(b1.sync16 + b2.sync16));
  EXPECT_EQ(summaryValue(summary, "sequence_errors"), 0);
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0);
  EXPECT_EQ(stat(22), 0) << "no short read";
}

INSTANTIATE_TEST_SUITE_P(Crates, CrateRun,
                         ::testing::Values(Crate::Plugin, Crate::PluginAbi1, Crate::BuiltIn),
                         [](const auto& info) {
                           return info.param == Crate::BuiltIn      ? "BuiltIn"
                                  : info.param == Crate::PluginAbi1 ? "PluginAbi1"
                                                                    : "Plugin";
                         });

/* ------------------------------------------------------------------------ */
/* zivida-drivercheck                                                        */
/* ------------------------------------------------------------------------ */

struct CheckCase {
  const char* name;
  const char* plugin;  // test driver variant, or "sim" for the simulated crate
  std::vector<std::string> args;
  int code;
  std::vector<std::string> expect;  // lines or parts the report must hold
};

const CheckCase kChecks[] = {
    {"SimPluginOfAbi1Passes", "sim_abi1", {"--write", "--blocks", "8"}, 0,
     {"PASS  load          \"zivida simulated crate\" version \"1.1.0\", ABI 1",
      "PASS  blocks        8 blocks of 4096 bytes read and re-armed"}},
    {"SimPluginPassesWithWrites", "sim", {"--write", "--board=2", "--blocks", "0xC8"}, 0,
     {"PASS  load          \"zivida simulated crate\" version \"1.1.0\", ABI 2",
      "PASS  open          2 of 65 device names opened (numbers 0, 1)", "PASS  start",
      "PASS  blocks        200 blocks of 4096 bytes read and re-armed",
      "200 of 200 blocks hold a trace header", "PASS  stop",
      "zivida-drivercheck: every step passed"}},
    {"GoodPluginPassesWithShortReads", "good", {"--write"}, 0,
     {"PASS  board-ids     1 digitiser board",
      "device 1: id 0x86, listed by the program but not read out",
      "PASS  blocks        64 blocks of 4096 bytes read and re-armed",
      "192 short reads (completed by a further read)", "PASS  close         2 handles closed",
      "zivida-drivercheck: every step passed"}},
    {"BoardNotThere", "good", {"--board", "2"}, 1,
     {"FAIL  registers     board 2 is not among the digitiser boards found",
      "zivida-drivercheck: 1 step failed: registers"}},
    {"WrongOutputSize", "output_size", {}, 1,
     {"FAIL  board-ids     IOCTL_GET_BOARD_ID (device 0) reported 4 output bytes; the layout has 6"}},
    {"OutputBeyondBuffer", "write_beyond", {}, 1,
     {"FAIL  registers     IOCTL_GET_HSREG (read FPGA register 0x1C) wrote beyond its 4 output "
      "bytes"}},
    {"ReadMoreThanAsked", "read_more", {"--write"}, 1,
     {"FAIL  blocks        block 1: read reported 4100 bytes moved for 4096 asked (more than "
      "asked",
      "zivida-drivercheck: 1 step failed: blocks"}},
    {"ReadOfNothing", "zero_read", {"--write"}, 1,
     {"FAIL  blocks        block 1: read succeeded but moved 0 bytes"}},
    {"ControlFails", "control_fails", {}, 1,
     {"FAIL  registers     IOCTL_GET_HSREG (read FPGA register 0x1C) failed: errno 5 "
      "(Input/output error)"}},
    {"MissingSymbol", "no_symbol", {}, 3,
     {"FAIL  load          it has no function zivida_driver_v2 or zivida_driver_v1"}},
    {"WrongAbiVersion", "abi", {}, 3,
     {"FAIL  load          its zivida_driver_v1 gives driver ABI version 2; this program speaks "
      "versions 1 and 2, each from its own function"}},
    {"MissingRead", "no_read", {}, 3, {"FAIL  load          its driver gives no read (NULL)"}},
};

class DriverCheck : public ZividaHomeTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  int check(const std::vector<std::string>& args, std::vector<std::string> env, std::string* out) {
    ChildProcess p;
    if (!p.start(kDriverCheck, args, env, home_ + "/check.out")) return -1;
    int code = p.waitExit(60000);
    *out = p.output();
    return code;
  }
};

// Each broken plugin is named by the rule it breaks, with the exit code of
// the contract; the plugins that keep the rules pass.
TEST_P(DriverCheck, ReportsEachRule) {
  const CheckCase& c = GetParam();
  const std::string name = c.plugin;
  std::string plugin = name == "sim"        ? buildPath(kSimDriver)
                       : name == "sim_abi1" ? buildPath(kSimDriverAbi1)
                                            : testDriver(c.plugin);
  std::vector<std::string> args = c.args;
  args.push_back(plugin);
  std::string out;
  EXPECT_EQ(check(args, {"ZIVIDA_SIM=boards=2,trace=16,width=4,seed=3"}, &out), c.code) << out;
  for (const std::string& e : c.expect) {
    EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  }
  if (c.code == 0) {
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
  }
  if (c.code == 3) {
    EXPECT_NE(out.find("zivida-drivercheck: driver plugin " + plugin + " refused: "),
              std::string::npos)
        << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, DriverCheck, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// Without --write the check sends the board no write but the read port's
// selects, no RTDEx reset and no read; it still opens every name once.
TEST_F(DriverCheck, ReadOnlyByDefault) {
  std::string log = home_ + "/calls.log";
  std::string out;
  ASSERT_EQ(check({testDriver("good")}, {"TESTDRIVER_LOG=" + log}, &out), 0) << out;
  EXPECT_NE(out.find("SKIP  blocks        writes to the board: give --write"), std::string::npos)
      << out;
  std::vector<std::string> calls = splitLines(readFile(log));
  int opens = 0, selects = 0;
  for (const std::string& call : calls) {
    if (call.rfind("open ", 0) == 0) ++opens;
    EXPECT_NE(call.rfind("read", 0), 0u) << call;
    EXPECT_EQ(call.find("0x80002034"), std::string::npos) << "RTDEx reset: " << call;
    EXPECT_EQ(call.find("0x80002090"), std::string::npos) << "length control: " << call;
    if (call.find("ctl 0x8000200C ") == 0) {
      ++selects;
      EXPECT_EQ(call.find("ctl 0x8000200C 0x74 "), 0u) << "a write other than a select: " << call;
    }
  }
  EXPECT_EQ(opens, 65);
  EXPECT_GT(selects, 0);
}

TEST_F(DriverCheck, UsageAndVersion) {
  std::string out;
  EXPECT_EQ(check({"--version"}, {}, &out), 0);
  EXPECT_EQ(out, "zivida-drivercheck " ZIVIDA_VERSION "\n");
  EXPECT_EQ(check({"--help"}, {}, &out), 0);
  EXPECT_NE(out.find("usage: zivida-drivercheck [options] PLUGIN"), std::string::npos);
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{}, "no plugin given"},
      {{"--board", "9", "x.so"}, "--board: '9' is not a whole number from 1 to 8"},
      {{"--board=+1", "x.so"}, "--board: '+1' is not a whole number from 1 to 8"},
      {{"--blocks", "0", "x.so"}, "--blocks: '0' is not a whole number from 1 to 1000000"},
      {{"--timeout", "-1", "x.so"}, "--timeout: '-1' is not a number of seconds above 0"},
      {{"--board"}, "--board needs a value"},
      {{"--frobnicate", "x.so"}, "unknown option --frobnicate"},
      {{"a.so", "b.so"}, "one plugin only"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(check(b.args, {}, &out), 2) << b.message;
    EXPECT_NE(out.find(std::string("zivida-drivercheck: ") + b.message), std::string::npos) << out;
  }
}

}  // namespace
