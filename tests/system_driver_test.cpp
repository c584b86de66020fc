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

// Each variant is a shared object of its own in the build tree: "abi" gives
// tests/testdriver-abi.so below the build directory.
std::string testDriver(const std::string& variant) {
  return buildPath(("tests/testdriver-" + variant + ".so").c_str());
}

// The mode is set with chmod after writing because the umask would trim it at creation: under
// umask 022 a file cannot be created as 0664. An empty or unreadable source counts as failure.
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
  // Also the last part of the test's name, so it must be unique in the table and free of blanks
  // and punctuation.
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
  // This directory is not created here, only named. The program's output goes to home_ beside it,
  // so if the directory exists afterwards, the program made it.
  std::string runDir = home_ + "/run";
  std::vector<std::string> env = {"ZIVIDA_HOME=" + runDir, "ZIVIDA_DRIVER=" + plugin};
  // ZIVIDA_SIM is passed on only for the case that loads the simulated crate as a plugin. There
  // the output must hold both the crate's own complaint about 'banana' and the refusal by the
  // program.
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
  // stat has to fail: success would mean that the refusal came after the run directory was set up.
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
  // The terminate command waits for this line, so that start-up is over and the board messages
  // checked below have been printed.
  ASSERT_TRUE(dacq.waitForOutput("Data Acquisition now all ready to start\n", 20000))
      << dacq.output();
  ASSERT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq.waitExit(10000), 16);
  std::string out = dacq.output();
  EXPECT_NE(out.find("Board driver: test driver 0.1 (" + plugin + ")\n"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "Board VHS-ADC-8/16 found -> Slot ID[0] \n"), 1) << out;
  // The test driver's second board is of the other family, so it must not be given a slot.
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
/* A driver that breaks its contract during a run                           */
/* ------------------------------------------------------------------------ */

struct HostileCase {
  const char* name;
  const char* variant;   // tests/testdriver-VARIANT.so
  bool stuck;            // a call never returns (the watch gives it up)
  bool onMain;           // ... on the main thread (the start sequence)
  const char* refusal;   // what the program says of the driver
};

const HostileCase kHostile[] = {
    {"Control64BytesPastItsOutput", "overrun_control", false, false,
     "the board driver's control 0x80002008 on device 7 wrote 64 bytes past its 4-byte buffer"},
    {"Read4KiBPastItsBuffer", "overrun_read", false, false,
     "the board driver's read on device 7 wrote 4096 bytes past its 2048-byte buffer"},
    {"ReadThatNeverReturns", "block_read", true, false,
     "the board driver's read on device 7 has not returned for "},
    {"ControlThatNeverReturns", "block_control", true, false,
     "the board driver's IOCTL_GET_HSREG on device 7 has not returned for "},
    {"StartSequenceThatNeverReturns", "block_setup", true, true,
     "the board driver's IOCTL_GET_HSREG on device 7 has not returned for "},
};

class HostileDriver : public RunSystemTest, public ::testing::WithParamInterface<HostileCase> {};

// The driver is refused, said once, and the program ends in order (exit
// 1, not a signal): the run is stopped with its summary, a thread stuck in
// the driver is said to be left there, and a stop sent while a call hangs
// is answered. Nothing the driver wrote past its buffers reached the
// program's memory (the program would have died of it).
TEST_P(HostileDriver, IsRefusedAndTheRunEndsInOrder) {
  const HostileCase& c = GetParam();
  std::string path = std::string("tests/testdriver-") + c.variant + ".so";
  driver_ = path.c_str();
  const std::string calls = home_ + "/calls.log";
  ASSERT_TRUE(startDacq("boards=1", {"TESTDRIVER_LOG=" + calls})) << dacq_.output();
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  if (c.onMain) {
    EXPECT_NE(ctl({"start"}), 0) << "the program ends before it answers";
  } else if (!c.stuck) {
    // The overrun comes with the run's first blocks: the program may end
    // before zivida-ctl has read the start's answer.
    ctl({"start"});
  } else {
    ASSERT_EQ(ctl({"start"}), 0);
    // The driver hangs from its third read on: the stop comes after it.
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(calls), "read ") >= 3; }, 20000));
    EXPECT_EQ(ctl({"stop"}), 0) << "a stop while a call hangs is answered";
  }
  EXPECT_EQ(dacq_.waitExit(30000), 1) << dacq_.output();
  std::string out = dacq_.output();
  EXPECT_EQ(countOf(out, std::string("[device] ERROR! ") + c.refusal), 1) << out;
  EXPECT_NE(out.find(std::string("zivida-dacq: the board driver was refused (") + c.refusal),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ZIVIDA Data Acquisition will now terminate\n"), std::string::npos) << out;
  if (c.onMain) {
    EXPECT_NE(out.find("the main thread is stuck in it: ending"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("ZIVIDA run 1 stopped after "), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("Board 1: its acquisition thread is stuck in the board driver and is left "
                     "there") != std::string::npos,
            c.stuck && !c.onMain)
      << out;
  // After the refusal the driver's failing calls are not reported one by one.
  EXPECT_EQ(out.find("failed:  19"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDriver, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// A name and version with a newline and terminal escapes are printed
// escaped: no forged line, nothing that moves or clears the terminal.
TEST_F(RunSystemTest, PluginNameAndVersionArePrintedEscaped) {
  driver_ = "tests/testdriver-evil_name.so";
  ASSERT_TRUE(startDacq("boards=1")) << dacq_.output();
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(10000), 16);
  std::string out = dacq_.output();
  EXPECT_NE(out.find("Board driver: test driver\\x0AZIVIDA run 999 started\\x1B[2J "
                     "0.1\\x1B[H\\x0D (" + buildPath(driver_) + ")\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nZIVIDA run 999 started"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
}

/* ------------------------------------------------------------------------ */
/* A vendor library beside the plugin                                        */
/* ------------------------------------------------------------------------ */

// The plugin tests/vendor/testdriver-vendor.so takes its board id from
// libtestvendor.so, found through $ORIGIN. Each case copies them into a
// folder of its own and changes what an attacker or a careless colleague
// would change.
struct VendorCase {
  const char* name;
  // Prepares dir (the plugin's folder, made 0755) and *env; "" or why the
  // case cannot run here.
  std::string (*prepare)(const std::string& dir, std::vector<std::string>* env);
  const char* refused;  // the reason given, or null: the plugin loads
};

std::string vendorLib() { return buildPath("tests/vendor/libtestvendor.so"); }

const VendorCase kVendor[] = {
    {"BesideThePluginLoads",
     [](const std::string&, std::vector<std::string>*) { return std::string(); }, nullptr},
    {"LibraryWritableByTheGroup",
     [](const std::string& dir, std::vector<std::string>*) {
       chmod((dir + "/libtestvendor.so").c_str(), 0664);
       return std::string();
     },
     "the library DIR/libtestvendor.so beside it is refused: it is writable by group or others "
     "(mode 0664"},
    {"FolderWritableByTheGroup",
     [](const std::string& dir, std::vector<std::string>*) {
       chmod(dir.c_str(), 0775);
       return std::string();
     },
     "its folder DIR is writable by group or others (mode 0775)"},
    {"LibraryPathFolderWritableByOthers",
     [](const std::string& dir, std::vector<std::string>* env) {
       // The library found through LD_LIBRARY_PATH instead of $ORIGIN.
       std::string libs = dir + "/libs";
       mkdir(libs.c_str(), 0755);
       rename((dir + "/libtestvendor.so").c_str(), (libs + "/libtestvendor.so").c_str());
       chmod(libs.c_str(), 0757);
       env->push_back("LD_LIBRARY_PATH=" + libs);
       return std::string();
     },
     "its folder DIR/libs is writable by group or others (mode 0757): anyone who may write there "
     "can replace what the plugin loads (a folder of LD_LIBRARY_PATH)"},
};

class VendorLibrary : public ZividaHomeTest, public ::testing::WithParamInterface<VendorCase> {
 protected:
  // The plugin and its library in a fresh folder under the test's home.
  std::string pluginFolder() {
    std::string dir = home_ + "/plugin";
    mkdir(dir.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    copyFile(buildPath("tests/vendor/testdriver-vendor.so"), dir + "/testdriver-vendor.so", 0755);
    copyFile(vendorLib(), dir + "/libtestvendor.so", 0755);
    return dir;
  }
  // zivida-dacq with the plugin: its exit code after a terminate (16) or a
  // refusal (3); its output in *out.
  int runDacq(const std::string& plugin, std::vector<std::string> env, std::string* out) {
    env.push_back("ZIVIDA_HOME=" + home_ + "/run");
    env.push_back("ZIVIDA_DRIVER=" + plugin);
    ChildProcess dacq;
    if (!dacq.start(kDacq, {}, env, home_ + "/dacq.out")) return -1;
    if (dacq.waitForOutput("Data Acquisition now all ready to start\n", 20000)) {
      ChildProcess ctl;
      if (ctl.start(kCtl, {"--home", home_ + "/run", "terminate"}, {}, home_ + "/ctl.out"))
        ctl.waitExit(20000);
    }
    int code = dacq.waitExit(20000);
    *out = dacq.output();
    return code;
  }
};

TEST_P(VendorLibrary, IsCheckedLikeThePlugin) {
  const VendorCase& c = GetParam();
  std::string dir = pluginFolder();
  std::vector<std::string> env;
  std::string skip = c.prepare(dir, &env);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::string plugin = dir + "/testdriver-vendor.so";
  std::string out;
  int code = runDacq(plugin, env, &out);
  if (c.refused == nullptr) {
    EXPECT_EQ(code, 16) << out;
    EXPECT_NE(out.find("Board driver: test driver 0.1 (" + plugin + ")\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Board VHS-ADC-8/16 found -> Slot ID[0] \n"), std::string::npos)
        << "the board id came from the vendor library\n" << out;
  } else {
    std::string reason = c.refused;
    for (size_t at = reason.find("DIR"); at != std::string::npos; at = reason.find("DIR"))
      reason.replace(at, 3, dir);
    EXPECT_EQ(code, 3) << out;
    EXPECT_NE(out.find("zivida-dacq: driver plugin " + plugin + " refused: " + reason),
              std::string::npos)
        << reason << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorLibrary, ::testing::ValuesIn(kVendor),
                         [](const auto& info) { return std::string(info.param.name); });

// A member of the plugin folder's group (a second uid, through setpriv)
// replaces the group-writable vendor library with one that runs code as
// whoever loads it: zivida-dacq refuses the plugin and the replaced
// library never runs.
TEST_F(VendorLibrary, AGroupMemberReplacingTheLibraryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second uid through setpriv";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  constexpr unsigned kMember = 65534;
  chmod(home_.c_str(), 0755);  // the member reaches the plugin's folder
  std::string dir = pluginFolder();
  std::string lib = dir + "/libtestvendor.so";
  ASSERT_EQ(chown(lib.c_str(), 0, kMember), 0);
  ASSERT_EQ(chmod(lib.c_str(), 0664), 0);
  std::string evil = home_ + "/evil.so";
  ASSERT_TRUE(copyFile(buildPath("tests/vendor/libtestvendor_evil.so"), evil, 0644));
  ChildProcess member;
  ASSERT_TRUE(member.start("/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(kMember), "--regid=" + std::to_string(kMember),
                            "--clear-groups", "/bin/cp", evil, lib},
                           {}, home_ + "/member.out"));
  ASSERT_EQ(member.waitExit(20000), 0) << "the member could not replace the library: "
                                       << member.output();
  ASSERT_EQ(readFile(lib), readFile(evil)) << "the library was not replaced";
  std::string mark = home_ + "/mark";
  std::string out;
  EXPECT_EQ(runDacq(dir + "/testdriver-vendor.so", {"TESTVENDOR_MARK=" + mark}, &out), 3) << out;
  EXPECT_NE(out.find("refused: the library " + lib + " beside it is refused: it is writable by "
                     "group or others (mode 0664"),
            std::string::npos)
      << out;
  struct stat st;
  EXPECT_NE(stat(mark.c_str(), &st), 0) << "the replaced library ran";
}

/* ------------------------------------------------------------------------ */
/* zivida-drivercheck                                                        */
/* ------------------------------------------------------------------------ */

struct CheckCase {
  const char* name;
  const char* plugin;  // test driver variant, or "sim" for the simulated crate
  // Options only; the test adds the plugin's path after them.
  std::vector<std::string> args;
  // 0 when each step passed, 1 when a step failed, 3 when the plugin was refused at loading.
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
     {"FAIL  registers     IOCTL_GET_HSREG (read FPGA register 0x1C) wrote 4 bytes beyond its 4 "
      "output bytes"}},
    {"ControlOutput64BytesBeyond", "overrun_control", {"--write"}, 1,
     {"FAIL  blocks        IOCTL_GET_HSREG (read FPGA register 0x74) wrote 64 bytes beyond its 4 "
      "output bytes"}},
    {"Read4KiBBeyond", "overrun_read", {"--write"}, 1,
     {"FAIL  blocks        block 1: read wrote 4096 bytes beyond the 2048 bytes asked",
      "zivida-drivercheck: 1 step failed: blocks"}},
    {"BlockingReadEndsAtTheTimeout", "block_read", {"--write", "--timeout", "2"}, 1,
     {"FAIL  blocks        block 1: read of 2048 bytes did not return within 2.0 s (--timeout); "
      "the check was ended",
      "zivida-drivercheck: 1 step failed: blocks"}},
    {"BlockingControlEndsAtTheTimeout", "block_control", {"--write", "--timeout=1.5"}, 1,
     {"FAIL  blocks        IOCTL_GET_HSREG (read FPGA register 0x74) did not return within 1.5 s",
      "zivida-drivercheck: 1 step failed: blocks"}},
    {"SlowReadFails", "slow_read", {"--write"}, 1,
     {"FAIL  blocks        block 1: read of 3072 bytes took ",
      " ms; one call must return within 500 ms"}},
    {"NameAndVersionEscaped", "evil_name", {}, 0,
     {"PASS  load          \"test driver\\x0AZIVIDA run 999 started\\x1B[2J\" version "
      "\"0.1\\x1B[H\\x0D\", ABI 1"}},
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
  // Returns the tool's exit code, or -1 if it could not be started, which equals none of the codes
  // the tests expect. In that case *out keeps its old content.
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
  // The test driver is given a file name in TESTDRIVER_LOG and writes its calls there, one on a
  // line. The checks below thus rest on what reached the driver, not on what the tool reports.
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
    // 0x8000200C is the register write control, and the next field is the register. Only 0x74 may
    // follow, the select that has to come before a module register can be read.
    if (call.find("ctl 0x8000200C ") == 0) {
      ++selects;
      EXPECT_EQ(call.find("ctl 0x8000200C 0x74 "), 0u) << "a write other than a select: " << call;
    }
  }
  // The same 65 device names as in the report of the full check, each tried once although only two
  // of them open.
  EXPECT_EQ(opens, 65);
  // Without this, a log holding no register writes would pass the loop above without testing the
  // rule on selects.
  EXPECT_GT(selects, 0);
}

TEST_F(DriverCheck, UsageAndVersion) {
  std::string out;
  EXPECT_EQ(check({"--version"}, {}, &out), 0);
  // The whole output is compared, so --version may print nothing besides this line, not even a
  // warning about the missing plugin.
  EXPECT_EQ(out, "zivida-drivercheck " ZIVIDA_VERSION "\n");
  EXPECT_EQ(check({"--help"}, {}, &out), 0);
  EXPECT_NE(out.find("usage: zivida-drivercheck [options] PLUGIN"), std::string::npos);
  // Each row breaks one rule of the command line. The file names are placeholders that are not
  // created here: exit code 2 instead of 3 shows that the arguments are judged before any plugin
  // is loaded. A plus sign is refused in "+1" although the number itself would be in range.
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
