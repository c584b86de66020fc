// Faults of the run control's side, through the real programs: a client
// killed in the middle of a long action, a stopped client holding the
// client lock, and a store or events file shrunk under zivida-dacq and
// under a watching zivida-ctl.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "services/settings.h"
#include "tests/system_support.h"

namespace {

class ClientFaultTest : public RunSystemTest {
 protected:
  // zivida-ctl --home HOME args... started and left running.
  std::unique_ptr<ChildProcess> startCtl(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--home", home_};
    full.insert(full.end(), args.begin(), args.end());
    auto p = std::make_unique<ChildProcess>();
    std::string path = home_ + "/bg-ctl-" + std::to_string(++background_) + ".out";
    EXPECT_TRUE(p->start(kCtl, full, {}, path));
    return p;
  }
  // A run that sends to a receiver which then stops reading (SIGSTOP): a
  // stop of this run takes at least one send deadline (3 s).
  void startStuckRun() {
    ASSERT_TRUE(startReceiver(3, 4, 1));
    configureStream(3, port_);
    set("Xfer_SendTimeout", 3000);
    set("Xfer_ConnectTimeout", 3000);
    ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=51,rate=200000,hits=6000000"));
    ASSERT_EQ(ctl({"reset"}), 0);
    ASSERT_EQ(ctl({"start"}), 0);
    ASSERT_TRUE(waitStat(kStatBlocksSent, 5));
    receiver_->signal(SIGSTOP);
    ASSERT_TRUE(waitUntil([&] {
      int before = stat(kStatBlocksSent);
      platformSleepMs(1000);
      return stat(kStatBlocksSent) == before;
    })) << "the sends never blocked";
  }
  int background_ = 0;
};

// kill -9 of a client while zivida-dacq carries out its long action: the
// action is not stale, clear-pending leaves it, and the next start waits
// for it, starts, and says so truthfully.
TEST_F(ClientFaultTest, AClientKilledMidActionThenClearPendingThenStart) {
  startStuckRun();
  auto stopper = startCtl({"--timeout", "60", "stop"});
  ASSERT_TRUE(waitUntil([&] { return get("EXEC_Result") == kResultRunning; }, 5000))
      << "the program never marked the stop as being carried out";
  stopper->signal(SIGKILL);
  stopper->waitExit(5000);
  std::string out;
  EXPECT_EQ(ctl({"clear-pending"}, &out), 1) << out;
  EXPECT_NE(out.find("is carrying out action 1 (EXEC_Result -1); nothing was cleared"),
            std::string::npos)
      << out;
  receiver_->signal(SIGCONT);
  // The stop ends within its deadlines; the start waits for it, then runs.
  ASSERT_EQ(ctl({"--timeout", "60", "start"}, &out), 0) << out;
  EXPECT_EQ(get("DACQ_State"), 2);
  int run = get("DACQ_RunNumber");
  EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA run " + std::to_string(run) + " started\n", 10000))
      << dacq_.output();
  EXPECT_TRUE(waitStat(kStatBlocksSent, stat(kStatBlocksSent) + 5, 20000)) << "the run goes";
  ASSERT_EQ(ctl({"stop"}), 0);
}

// A stopped client that holds ctl.lock: the waiting clients name it and
// how long, clear-pending --force breaks the lock after saying whose, and
// run control goes on. A holder that is not stopped is never broken.
TEST_F(ClientFaultTest, AStoppedClientHoldingTheLockIsNamedAndItsLockBroken) {
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,hits=2000"));
  // An action left half-sent by a client that died between its stores:
  // the next client waits for it, holding the lock.
  storeInt("EXEC_Action", 7);
  storeInt("EXEC_Signal", 1);
  auto holder = startCtl({"--timeout", "120", "reset"});
  std::string out;
  ASSERT_TRUE(waitUntil([&] {
    ctl({"--timeout", "0.2", "clear-stats"}, &out);
    return out.find("pid " + std::to_string(holder->pid())) != std::string::npos;
  }, 20000)) << out;
  EXPECT_NE(out.find("held " + home_ + "/ctl.lock for the 0.2 s this client waited"),
            std::string::npos)
      << out;
  // Running, waiting: not broken.
  EXPECT_EQ(ctl({"--timeout", "1", "clear-pending", "--force"}, &out), 1);
  EXPECT_NE(out.find("which is not stopped; --force breaks only the lock of a stopped client"),
            std::string::npos)
      << out;
  EXPECT_EQ(get("EXEC_Action"), 7) << "nothing cleared";

  holder->signal(SIGSTOP);
  ASSERT_TRUE(waitUntil([&] {
    ctl({"--timeout", "1.5", "clear-stats"}, &out);
    return out.find("stopped)") != std::string::npos;
  }, 20000)) << out;
  EXPECT_NE(out.find("(zivida-ctl, stopped) for "), std::string::npos) << out;
  EXPECT_NE(out.find("waiting for " + home_ + "/ctl.lock: held by pid " +
                     std::to_string(holder->pid())),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("It is stopped: 'zivida-ctl clear-pending --force' breaks its lock"),
            std::string::npos)
      << out;
  EXPECT_EQ(ctl({"--timeout", "1", "clear-pending"}, &out), 1) << out;

  EXPECT_EQ(ctl({"--timeout", "5", "clear-pending", "--force"}, &out), 0) << out;
  EXPECT_NE(out.find("broke " + home_ + "/ctl.lock held by pid " + std::to_string(holder->pid()) +
                     " (zivida-ctl, stopped)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("cleared EXEC_Action 7, EXEC_Signal 1"), std::string::npos) << out;
  ASSERT_EQ(ctl({"--timeout", "10", "reset"}, &out), 0) << out;
  ASSERT_EQ(ctl({"--timeout", "10", "start"}, &out), 0) << out;
  EXPECT_EQ(get("DACQ_State"), 2);
  ASSERT_EQ(ctl({"--timeout", "10", "stop"}, &out), 0) << out;
  holder->signal(SIGKILL);
  holder->waitExit(5000);
}

// A store or events file truncated under a going run: zivida-dacq says so
// and ends in order (the run stopped and flushed: every hit made arrives),
// exit 1; a zivida-ctl stats --watch on the same store reports it and
// exits 1; neither dies of a signal.
TEST_F(ClientFaultTest, AStoreOrEventsFileShrunkUnderTheProgramsEndsThemInOrder) {
  for (const char* file : {"netvars", "events"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(startReceiver(3, 4, 1));
    configureStream(3, port_);
    ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=52,hits=20000"));
    ASSERT_EQ(ctl({"reset"}), 0);
    ASSERT_EQ(ctl({"start"}), 0);
    waitRunIdle();
    auto watcher = startCtl({"stats", "--watch", "0.1"});
    ASSERT_TRUE(watcher->waitForOutput("run state 2", 10000)) << watcher->output();
    const std::string path = home_ + "/" + file;
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    EXPECT_EQ(dacq_.waitExit(30000), 1) << dacq_.output();
    EXPECT_NE(dacq_.output().find(std::string(file) + " in the run directory " + home_ +
                                  " was shrunk under the program"),
              std::string::npos)
        << dacq_.output();
    EXPECT_NE(dacq_.output().find(" stopped after "), std::string::npos)
        << "the run was stopped in order: " << dacq_.output();
    if (std::string(file) == "netvars") {
      EXPECT_EQ(watcher->waitExit(10000), 1) << watcher->output();
      EXPECT_NE(watcher->output().find("was shrunk under zivida-ctl"), std::string::npos)
          << watcher->output();
    } else {
      watcher->signal(SIGTERM);
      EXPECT_EQ(watcher->waitExit(10000), 0) << watcher->output();
    }
    std::string summary = stopReceiver();
    EXPECT_EQ(summaryValue(summary, "adc_hits"), made(0).adcHits) << summary;
    EXPECT_EQ(summaryValue(summary, "format_errors"), 0) << summary;
    // The next program starts afresh on the run directory.
    netvarClose();
    eventsReset();
    unlink(path.c_str());
  }
}

}  // namespace
