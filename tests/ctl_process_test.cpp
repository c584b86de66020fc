// Tests of the zivida-ctl executable against the real zivida-dacq: separate
// processes that share only the run directory, as a run control and the
// program do.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/services.h"
#include "tests/testsupport.h"

namespace {

// Runs the built zivida-ctl as a child process, once per command, and judges it by its exit code
// and captured text. One test starts a zivida-dacq in the same run directory and takes it from
// ready through reset to terminate, where each step relies on the state the one before left. The
// other takes the exit codes one by one with no zivida-dacq there. Each skips when a program it
// needs is not built.
constexpr const char* kDacq = "bin/zivida-dacq";
constexpr const char* kCtl = "bin/zivida-ctl";

bool built(const char* program) {
  return access((buildDir() + "/" + program).c_str(), X_OK) == 0;
}

class CtlProcessTest : public ZividaHomeTest {
 protected:
  struct Run {
    int rc;
    std::string output;  // stdout and stderr together
  };
  // Runs zivida-ctl with ZIVIDA_HOME pointing at the test's run directory.
  Run ctl(const std::vector<std::string>& args) {
    ChildProcess p;
    // Each call writes to a file of its own, ctl.1.out, ctl.2.out and so on, so the text of one
    // run cannot mix with another's.
    std::string out = home_ + "/ctl." + std::to_string(++runs_) + ".out";
    if (!p.start(kCtl, args, {"ZIVIDA_HOME=" + home_}, out)) return {-1, "cannot start"};
    int rc = p.waitExit(20000);
    return {rc, p.output()};
  }
  int runs_ = 0;
};

TEST_F(CtlProcessTest, DrivesARealZividaDacqToItsEnd) {
  if (!built(kDacq) || !built(kCtl)) GTEST_SKIP() << "zivida-dacq or zivida-ctl not built";
  // Nothing runs yet, so this goes to the store alone; the get after the start must still print 2.
  ASSERT_EQ(ctl({"set", "DACQ_StatsTime", "2"}).rc, 0) << "a value set before the start";

  ChildProcess dacq;
  ASSERT_TRUE(dacq.start(kDacq, {}, {"ZIVIDA_HOME=" + home_}, home_ + "/dacq.out"));
  ASSERT_TRUE(dacq.waitForOutput("ZIVIDA Data Acquisition now all ready to start\n", 10000))
      << dacq.output();

  Run pid = ctl({"get", "PID_EXEC"});
  EXPECT_EQ(pid.rc, 0);
  // The stored number must be that of the child started here, which shows that both processes use
  // the same store.
  EXPECT_EQ(pid.output, std::to_string(dacq.pid()) + "\n");
  EXPECT_EQ(ctl({"get", "DACQ_StatsTime"}).output, "2\n");

  Run reset = ctl({"--timeout", "10", "reset"});
  EXPECT_EQ(reset.rc, 0) << reset.output;
  EXPECT_TRUE(dacq.waitForOutput("ZIVIDA state now Reset\n", 5000)) << dacq.output();
  EXPECT_EQ(ctl({"get", "DACQ_State"}).output, "1\n");
  EXPECT_EQ(ctl({"--timeout", "10", "interrupt"}).rc, 0);

  Run list = ctl({"list"});
  EXPECT_EQ(list.rc, 0);
  EXPECT_NE(list.output.find("EXEC_Parameter"), std::string::npos) << list.output;

  Run terminate = ctl({"--timeout", "10", "terminate"});
  EXPECT_EQ(terminate.rc, 0) << terminate.output;
  EXPECT_EQ(dacq.waitExit(1000), 16) << "ended by the time zivida-ctl returned";
  // This 0 is what the stop below finds and turns into exit code 3.
  EXPECT_EQ(ctl({"get", "PID_EXEC"}).output, "0\n");

  Run after = ctl({"stop"});
  EXPECT_EQ(after.rc, 3);
  EXPECT_NE(after.output.find("no zivida-dacq runs in " + home_ + ": PID_EXEC is 0"),
            std::string::npos)
      << after.output;
}

TEST_F(CtlProcessTest, ExitCodesOfTheExecutable) {
  if (!built(kCtl)) GTEST_SKIP() << "zivida-ctl not built";
  EXPECT_EQ(ctl({"--help"}).rc, 0);
  EXPECT_EQ(ctl({"get", "X"}).rc, 1) << "no store";
  EXPECT_EQ(ctl({"frobnicate"}).rc, 2);
  EXPECT_EQ(ctl({"reset"}).rc, 3) << "no zivida-dacq";
  // Makes the X that the first get could not read, so it has to come after that get and before the
  // next.
  EXPECT_EQ(ctl({"set", "--create", "X", "4"}).rc, 0);
  Run got = ctl({"--home", home_, "get", "X"});
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.output, "4\n");
  // ZIVIDA_HOME still names home_, where X is 4, so exit code 1 shows which directory was used.
  Run elsewhere = ctl({"--home", home_ + "/other", "get", "X"});
  EXPECT_EQ(elsewhere.rc, 1) << "--home wins over ZIVIDA_HOME";
  EXPECT_NE(elsewhere.output.find("the run directory " + home_ + "/other does not exist"),
            std::string::npos);
}

}  // namespace
