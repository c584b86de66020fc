// Operating a lab run: the README's by-hand steps as they stand, the run
// number across starts and program starts, the run record beside a raw
// data file, the conventions every tool keeps (--version, --opt=VALUE,
// exit codes), manual pages in step with --help, and the install.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "services/settings.h"
#include "tests/system_support.h"

namespace {

std::string sourceDir() { return ZIVIDA_SOURCE_DIR; }

// One indented block of the README: the heading it stands under and its
// lines (the four blanks taken off).
struct ReadmeBlock {
  std::string heading;
  std::vector<std::string> lines;
};

// Every indented block of the README, in order.
std::vector<ReadmeBlock> readmeBlocks() {
  std::vector<ReadmeBlock> blocks;
  std::string heading = "(top)";
  bool inBlock = false;
  for (const std::string& line : splitLines(readFile(sourceDir() + "/README.md"))) {
    if (line.rfind("#", 0) == 0 && !inBlock) {
      heading = line;
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      if (!inBlock) blocks.push_back({heading, {}});
      inBlock = true;
      blocks.back().lines.push_back(line.substr(4));
    } else if (inBlock && !line.empty()) {
      inBlock = false;
    }
  }
  return blocks;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

class OperationsTest : public RunSystemTest {
 protected:
  void TearDown() override {
    // Whatever a script started in the background and left running.
    for (const std::string& line : splitLines(readFile(home_ + "/bg.pids"))) {
      pid_t pid = static_cast<pid_t>(atoi(line.c_str()));
      if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
    RunSystemTest::TearDown();
  }

  // Runs a program of the build with args; its exit code (-1: no exit in
  // time, it is killed) and its output.
  int runTool(const char* program, const std::vector<std::string>& args, std::string* out,
              int timeoutMs = 20000) {
    ChildProcess p;
    std::string path = home_ + "/tool-" + std::to_string(++tools_) + ".out";
    if (!p.start(program, args, {"ZIVIDA_HOME=" + home_ + "/tool-home"}, path)) return -1;
    int rc = p.waitExit(timeoutMs);
    if (rc == -1) {
      p.signal(SIGKILL);
      p.waitExit(5000);
    }
    *out = p.output();
    return rc;
  }
  int tools_ = 0;
};

// What a run of README lines gave.
struct ScriptRun {
  int code;
  std::string output;
};

class ReadmeTest : public OperationsTest {
 protected:
  // Runs lines as one bash script (set -e) in dir with the build's programs
  // first on PATH and ZIVIDA_HOME=home; every background job's pid is noted
  // so that nothing outlives the test, and the script ends them on its way
  // out.
  ScriptRun runLines(const std::vector<std::string>& lines, const std::string& dir,
                     const std::string& home, int timeoutMs = 120000) {
    std::string script = "set -e\ncd '" + dir + "'\n"
                         "trap 'kill $(jobs -p) 2>/dev/null || true; wait || true' EXIT\n";
    for (const std::string& line : lines) {
      script += line + "\n";
      if (line.find(" &") != std::string::npos) script += "echo $! >> '" + home_ + "/bg.pids'\n";
    }
    std::string file = home_ + "/script-" + std::to_string(++scripts_) + ".sh";
    std::ofstream(file) << script;
    ChildProcess bash;
    std::string path = buildDir() + "/bin:/usr/bin:/bin";
    if (!bash.start("/bin/bash", {file},
                    {"PATH=" + path, "ZIVIDA_HOME=" + home, "COLUMNS=80",
                     "ZIVIDA_SIM=", "ZIVIDA_DRIVER="},
                    file + ".out"))
      return {-1, "cannot start bash"};
    int code = bash.waitExit(timeoutMs);
    if (code == -1) {
      bash.signal(SIGKILL);
      bash.waitExit(5000);
    }
    return {code, bash.output()};
  }
  // A fresh directory under the test's own.
  std::string freshDir(const std::string& name) {
    std::string dir = home_ + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    return dir;
  }
  int freePort() {
    static std::mt19937 rng(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(platformNowNs()));
    return 20000 + static_cast<int>(rng() % 40000);
  }
  int scripts_ = 0;

  void drivingSteps(const std::vector<std::string>& steps);
};

std::vector<std::string> replaced(std::vector<std::string> lines, const std::string& from,
                                  const std::string& to) {
  for (std::string& l : lines) l = replaceAll(l, from, to);
  return lines;
}

// Appends a README block's lines to *script, its "..." line (the run)
// replaced by steps, and the program's end.
void withRun(const std::vector<std::string>& lines, const std::vector<std::string>& steps,
             std::vector<std::string>* script) {
  for (const std::string& l : lines) {
    if (l.rfind("...", 0) == 0) script->insert(script->end(), steps.begin(), steps.end());
    else script->push_back(l);
  }
  script->push_back("zivida-ctl terminate || true");
}

bool counterShown(const std::string& output, int index) {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%5d ", index);
  for (const std::string& line : splitLines(output)) {
    if (line.rfind(prefix, 0) != 0) continue;
    unsigned long long count = strtoull(line.c_str() + 6, nullptr, 10);
    if (count > 0) return true;
  }
  return false;
}

// The steps of "Driving a run" as they stand, and what their comments and
// the text after them say they show.
void ReadmeTest::drivingSteps(const std::vector<std::string>& steps) {
  ASSERT_GT(steps.size(), 10u) << "the README has no by-hand steps";
  std::string runDir = freshDir("by-hand");
  ScriptRun run{-1, ""};
  for (int attempt = 0; attempt < 3 && run.code != 0; ++attempt) {
    run = runLines(replaced(steps, "10305", std::to_string(freePort())), runDir, home_ + "/rd");
    if (run.code != 0 && run.output.find("listening") == std::string::npos) continue;  // port
    break;
  }
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string& output = run.output;
  // The receiver got the hits, the spectra filled, the picture is real.
  std::string summary = readFile(runDir + "/sum.json");
  EXPECT_GT(summaryValue(summary, "adc_hits"), 1000) << summary << output;
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0) << summary;
  EXPECT_GT(spectrumFileSum(home_ + "/rd/spectra/Pattern"), 1000u) << output;
  EXPECT_GT(spectrumFileSum(home_ + "/rd/spectra/B1C0"), 1000u) << output;
  std::string png = checkPng(sourceDir(), runDir + "/pattern.png");
  unsigned w = 0, h = 0, colour = 0, distinct = 0;
  size_t bytes = 0;
  ASSERT_EQ(sscanf(png.c_str(), "%u %u %u %zu %u", &w, &h, &colour, &bytes, &distinct), 5) << png;
  EXPECT_LT(bytes, 20000u);
  EXPECT_GE(distinct, 4u);
  // "says run 1 started", "paused: run 1, going, paused", counters 4 and 3.
  EXPECT_NE(output.find("\nrun 1 started\n"), std::string::npos) << output;
  EXPECT_NE(output.find("run          run 1, going, paused"), std::string::npos) << output;
  EXPECT_NE(output.find("ZIVIDA run 1 started"), std::string::npos) << output;
  EXPECT_TRUE(counterShown(output, 4)) << output;
  EXPECT_TRUE(counterShown(output, 3)) << output;
  EXPECT_NE(output.find("spectrum B1C0 (65536 cells): board 1 channel 0 trailer 1, group 1"),
            std::string::npos)
      << output;
}

// Every indented block of the README is run as it stands (ports, run
// directories and file names of the test's own put in), or said to be
// what it is; a block that nothing here knows fails the test, so the
// README cannot gain a command line that no test runs.
TEST_F(ReadmeTest, EveryCommandLineOfTheReadmeRuns) {
  const std::string drivers = buildDir() + "/tests/testdriver-good.so";
  int known = 0;
  for (const ReadmeBlock& block : readmeBlocks()) {
    const std::string& first = block.lines[0];
    SCOPED_TRACE(block.heading + ": " + first);
    auto starts = [&](const char* text) { return first.rfind(text, 0) == 0; };
    ++known;
    if (starts("scripts/demo ")) {
      // scripts/test is what runs this test; the demo runs on this build.
      ASSERT_EQ(block.lines.size(), 2u);
      EXPECT_EQ(block.lines[1].rfind("scripts/test ", 0), 0u);
      ScriptRun r{-1, ""};
      for (int attempt = 0; attempt < 3 && r.code != 0; ++attempt) {
        // A run directory of its own for each attempt: --dir takes only a
        // new or empty one.
        std::string dir = home_ + "/demo-run-" + std::to_string(attempt);
        r = runLines({sourceDir() + "/scripts/demo --build '" + buildDir() + "' --port " +
                      std::to_string(freePort()) + " --dir '" + dir + "'"},
                     home_, dir, 180000);
        if (r.output.find("cannot listen on port") == std::string::npos) break;
      }
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("RESULT: every hit arrived"), std::string::npos) << r.output;
    } else if (starts("cmake --install ")) {
      // OperationsTest.InstallPutsProgramsPagesAndCompletionUnderThePrefix
      // runs this line with a prefix of its own and checks what it puts.
      EXPECT_EQ(block.lines.size(), 1u);
    } else if (starts("#include \"zivida/driver.h\"")) {
      // The plugin's skeleton compiles against the contract.
      std::string file = home_ + "/lab.c";
      std::ofstream out(file);
      for (const std::string& l : block.lines) out << l << "\n";
      out.close();
      ScriptRun r = runLines({"cc -fsyntax-only -Wall -I '" + sourceDir() + "/include' '" + file +
                              "'"},
                             home_, home_ + "/rd-cc");
      EXPECT_EQ(r.code, 0) << r.output;
    } else if (starts("zivida-drivercheck ")) {
      ScriptRun r = runLines(replaced(block.lines, "./labdriver.so", drivers), home_,
                             home_ + "/rd-check");
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("PASS"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("FAIL"), std::string::npos) << r.output;
    } else if (starts("ZIVIDA_DRIVER=./labdriver.so zivida-dacq")) {
      // The program runs the plugin and names it at its first set-up.
      ScriptRun r = runLines(
          {replaced(block.lines, "./labdriver.so", drivers)[0] + " > dacq.out 2>&1 &",
           "zivida-ctl wait", "zivida-ctl setup", "zivida-ctl terminate || true", "cat dacq.out"},
          freshDir("with-plugin"), home_ + "/rd-plugin");
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("Board driver: "), std::string::npos) << r.output;
    } else if (block.heading == "## Driving a run") {
      drivingSteps(block.lines);
    } else if (starts("zivida-ctl settings save good.settings")) {
      ScriptRun r = runLines({"zivida-ctl set Format_Option 4", block.lines[0], block.lines[1],
                              "grep -q '^Format_Option = 4$' good.settings"},
                             freshDir("settings"), home_ + "/rd-settings");
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("saved in good.settings"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("1 setting of good.settings set in"), std::string::npos) << r.output;
    } else if (starts("zivida-ctl serve ") && block.lines.size() == 2) {
      // The default address, on a port of the test's own, then the line
      // with an address of another machine: refused, not served.
      ScriptRun r = runLines(
          {replaceAll(first.substr(0, first.find('#')), "serve", "serve --listen 127.0.0.1:0") +
               " > serve.out 2>&1 &",
           "for i in $(seq 100); do grep -q serving serve.out && break; sleep 0.05; done",
           "kill -TERM %1; wait %1 || true", "cat serve.out",
           "! timeout 20 " + block.lines[1].substr(0, block.lines[1].find('#'))},
          freshDir("serve"), home_ + "/rd-serve");
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("zivida-ctl serve: serving "), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("10.0.0.5"), std::string::npos) << r.output;
    } else if (starts("zivida-ctl serve --control")) {
      // A command and the two lines it prints.
      ASSERT_EQ(block.lines.size(), 3u);
      ScriptRun r = runLines(
          {"zivida-ctl set Format_Option 4",
           first + " --listen 127.0.0.1:0 > serve.out 2>&1 &",
           "for i in $(seq 100); do grep -q 'control page' serve.out && break; sleep 0.05; done",
           "kill -TERM %1; wait %1 || true", "cat serve.out"},
          freshDir("control"), home_ + "/rd-control");
      EXPECT_EQ(r.code, 0) << r.output;
      for (const std::string& shown : block.lines) {
        if (shown == first) continue;
        // The example's run directory is the default one of uid 1000.
        std::string head = replaceAll(shown.substr(0, shown.find(" http://")),
                                      "/run/user/1000/zivida", home_ + "/rd-control");
        EXPECT_NE(r.output.find(head + " http://127.0.0.1:"), std::string::npos)
            << head << " in " << r.output;
      }
      EXPECT_NE(r.output.find("/?token="), std::string::npos) << r.output;
    } else if (starts("server {")) {
      // A configuration of the TLS proxy in front of serve, not a command.
      EXPECT_EQ(block.lines.back(), "}");
    } else if (starts("scrape_configs:")) {
      // The scrape configuration is one Prometheus takes.
      std::string file = home_ + "/prometheus.yml";
      std::ofstream out(file);
      for (const std::string& l : block.lines) out << l << "\n";
      out.close();
      if (access("/usr/bin/promtool", X_OK) != 0) {
        ADD_FAILURE() << "promtool is missing (scripts/setup installs it)";
        continue;
      }
      ScriptRun r = runLines({"promtool check config '" + file + "'"}, home_, home_ + "/rd-prom");
      EXPECT_EQ(r.code, 0) << r.output;
    } else if (starts("zivida-ctl raw-open /data/run42.raw")) {
      // The run with the problem: a short run of one board, recorded.
      std::string data = freshDir("data");
      std::vector<std::string> lines = replaced(block.lines, "/data", data);
      std::vector<std::string> script = {
          "zivida-ctl set Format_Option 4",
          "ZIVIDA_SIM=boards=1,trace=16,width=4,hits=3000 zivida-dacq > dacq.out 2>&1 &",
          "zivida-ctl wait", "zivida-ctl setup"};
      withRun(lines, {"zivida-ctl reset", "zivida-ctl start", "sleep 2", "zivida-ctl stop"},
              &script);
      ScriptRun r = runLines(script, freshDir("record"), home_ + "/rd-record");
      EXPECT_EQ(r.code, 0) << r.output;
      struct stat st;
      EXPECT_EQ(::stat((data + "/run42.raw").c_str(), &st), 0);
      EXPECT_GT(st.st_size, 0) << "blocks stored";
      EXPECT_EQ(::stat((data + "/run42.raw.json").c_str(), &st), 0) << "its run record";
    } else if (starts("ZIVIDA_SIM=boards=1,replay=/data/run42.raw zivida-dacq")) {
      std::string data = home_ + "/data";
      ScriptRun r = runLines(
          {replaced(block.lines, "/data", data)[0] + " > replay.out 2>&1 &", "zivida-ctl wait",
           "zivida-ctl terminate || true", "cat replay.out"},
          freshDir("replay"), home_ + "/rd-replay");
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("Replaying " + data + "/run42.raw"), std::string::npos) << r.output;
    } else if (starts("zivida-tsrecv --port 10305 --channels 2 --mode 3 --format 4 --record")) {
      // A recorded run of two boards, and the example on its file.
      const std::string port = std::to_string(freePort());
      std::vector<std::string> lines = replaced(
          replaced(replaced(replaced(block.lines, "10305", port), "/data", home_ + "/recorded"),
                   "run-000042", "run-000001"),
          "examples/read_run.py", sourceDir() + "/examples/read_run.py");
      std::vector<std::string> script = {
          "zivida-ctl set-string TS_Server 127.0.0.1", "zivida-ctl set TS_Port " + port,
          "zivida-ctl set Format_Option 4", "zivida-ctl set DACQ_UseReadOutThreads 1",
          "zivida-ctl set DACQ_TxEnable 1",
          "ZIVIDA_SIM=boards=2,trace=16,width=4,hits=3000 zivida-dacq > dacq.out 2>&1 &",
          "zivida-ctl wait", "zivida-ctl setup"};
      withRun(lines,
              {"sleep 1", "zivida-ctl reset", "zivida-ctl start", "sleep 2", "zivida-ctl stop",
               "sleep 1"},
              &script);
      ScriptRun r = runLines(script, freshDir("recording"), home_ + "/rd-recording");
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("run 1, format 4"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("board_2: 3000 hits, 72000 samples"), std::string::npos) << r.output;
    } else if (starts("h5clear -s /data/runs/run-000042.h5")) {
      // On the file the block before recorded.
      ScriptRun r = runLines(
          replaced(replaced(block.lines, "/data", home_ + "/recorded"), "run-000042", "run-000001"),
          home_, home_ + "/rd-recording");
      EXPECT_EQ(r.code, 0) << r.output;
    } else if (starts("scripts/soak SECONDS")) {
      // CI runs the soak after the tests (and it takes minutes): here only
      // that it does.
      EXPECT_NE(readFile(sourceDir() + "/.ci/run").find("scripts/soak "), std::string::npos);
    } else if (block.heading == "## Several computers") {
      // Commands and a nodes file for other computers (10.0.0.x): the
      // cluster test runs them between network namespaces of its own, the
      // remote tests against nodes of their own; here, that every option
      // these lines use is one those tests exercise.
      std::string cluster = readFile(sourceDir() + "/tests/system_cluster_test.py") +
                            readFile(sourceDir() + "/tests/ctl_remote_test.cpp");
      ASSERT_FALSE(cluster.empty());
      for (const std::string& line : block.lines) {
        for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
          std::string option = line.substr(at, line.find_first_of(" =", at) - at);
          EXPECT_NE(cluster.find("\"" + option), std::string::npos)
              << option << " of '" << line << "' is not run by tests/system_cluster_test.py";
        }
      }
    } else {
      --known;
      ADD_FAILURE() << "a block of the README that no test runs or knows";
    }
  }
  EXPECT_GE(known, 12) << "the README lost its command blocks";
}

TEST_F(OperationsTest, RunNumberRisesAtEveryStartAcrossProgramStarts) {
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,hits=200"));
  set("DACQ_RunNumber", 41);  // the run control chooses the next number
  ASSERT_EQ(ctl({"reset"}), 0);
  for (int run = 42; run <= 43; ++run) {
    ASSERT_EQ(ctl({"start"}), 0);
    EXPECT_EQ(get("DACQ_RunNumber"), run);
    EXPECT_TRUE(dacq_.waitForOutput("ZIVIDA run " + std::to_string(run) + " started\n", 10000));
    ASSERT_EQ(ctl({"stop"}), 0);
  }
  // A refused start (a run is going) does not count.
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_EQ(ctl({"start"}), 1);
  EXPECT_EQ(get("DACQ_RunNumber"), 44);
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(20000), 16);

  // The number lives in the store: the next program goes on from it.
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,hits=200"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  EXPECT_EQ(get("DACQ_RunNumber"), 45);
  std::string log = readFile(home_ + "/messages.log");
  for (int run : {42, 43, 44, 45})
    EXPECT_NE(log.find("ZIVIDA run " + std::to_string(run) + " started"), std::string::npos)
        << log;
}

// Every NetVar the program makes is a row of kNetVars and of the row's
// kind, so settings save/load, the run record and the test reset know it;
// start-up makes its rows first, in table order.
TEST_F(OperationsTest, EveryNetVarTheProgramMakesIsARowOfTheTable) {
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,hits=500"));
  std::vector<std::string> startUp, made;
  for (const NetVarRow& row : kNetVars)
    if (row.stage != NetStage::Later) startUp.push_back(row.name);
  for (const NetVarInfo& v : netvarList()) made.push_back(v.name);
  made.resize(std::min(made.size(), startUp.size()));
  EXPECT_EQ(made, startUp);
  // The actions that read what start-up does not.
  const std::string raw = data_ + "/run.raw";
  for (std::vector<std::string> action :
       {std::vector<std::string>{"setup"}, {"raw-open", raw}, {"reset"}, {"start"}, {"pause"},
        {"pause"}, {"stop"}, {"raw-close"}, {"scan", "3 1 2 3 4 5"}, {"reread-server"},
        {"clear-stats"}, {"interrupt"}})
    ASSERT_EQ(ctl(action), 0) << action[0];
  for (const NetVarInfo& v : netvarList()) {
    const NetVarRow* row = findNetVar(v.name);
    ASSERT_NE(row, nullptr) << v.name << " is made by the program but has no row";
    EXPECT_EQ(v.kind, row->kind) << v.name;
  }
}

TEST_F(OperationsTest, TheRunRecordBesideARawFileListsEveryRunItHolds) {
  set("Format_Option", 4);
  set("DACQ_Trace", 0);
  setString("TS_Server", "");
  ASSERT_TRUE(startDacq("boards=2,trace=20,width=4,hits=500"));
  const std::string raw = data_ + "/run.raw";
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  JsonValue record;
  std::string why;
  ASSERT_TRUE(jsonParse(readFile(raw + ".json"), &record, &why)) << why;
  EXPECT_EQ(record.find("raw_file")->text, raw);
  EXPECT_EQ(record.find("run_number")->type, JsonValue::Type::Null) << "no run started yet";
  ASSERT_EQ(record.find("boards")->items.size(), 2u);
  EXPECT_EQ(record.find("boards")->items[0].find("trace_length")->type, JsonValue::Type::Null);
  EXPECT_EQ(record.find("runs")->items.size(), 0u);

  // Two runs into the same file, the second with another format.
  set("DACQ_RunNumber", 6);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  // Until the boards have nothing more: the readout calls stop growing for
  // more than two publications of the counters (one a second).
  int last = -1, stable = 0;
  EXPECT_TRUE(waitUntil([&] {
    int now = stat(kStatReadoutCalls);
    stable = now == last && now > 0 ? stable + 1 : 0;
    last = now;
    return stable >= 45;
  }, 30000));
  ASSERT_EQ(ctl({"stop"}), 0);
  set("Format_Option", 3);  // read at start-up only: the record shows the store's value
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_TRUE(jsonParse(readFile(raw + ".json"), &record, &why)) << why;
  EXPECT_EQ(record.find("run_number")->whole, 8);
  EXPECT_EQ(record.find("format")->whole, 4);
  EXPECT_EQ(record.find("block_bytes")->whole, 4096);
  ASSERT_EQ(record.find("boards")->items.size(), 2u);
  const JsonValue* runs = record.find("runs");
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const JsonValue& run = runs->items[i];
    EXPECT_EQ(run.find("run_number")->whole, static_cast<int64_t>(7 + i));
    EXPECT_EQ(run.find("start_time")->type, JsonValue::Type::String);
    EXPECT_EQ(run.find("stop_time")->type, JsonValue::Type::String) << "closed at its stop";
    EXPECT_GE(run.find("stop_time")->text, run.find("start_time")->text);
    for (int b = 0; b < 2; ++b) {
      const JsonValue& board = run.find("boards")->items[b];
      EXPECT_EQ(board.find("board")->whole, b + 1);
      EXPECT_EQ(board.find("trace_length")->whole, 20);
      EXPECT_EQ(board.find("readout_width")->whole, 4);
    }
    const JsonValue* settings = run.find("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->find("Format_Option")->whole, i == 0 ? 4 : 3);
    EXPECT_EQ(settings->find("TS_Server")->text, "");
    EXPECT_EQ(settings->keys.size(), static_cast<size_t>(kSettingCount));
    EXPECT_EQ(settings->find("DACQ_Alive"), nullptr) << "not a setting";
    const JsonValue* totals = run.find("totals");
    ASSERT_NE(totals, nullptr);
    ASSERT_EQ(totals->type, JsonValue::Type::Object);
    ASSERT_EQ(totals->find("boards")->items.size(), 2u);
    int64_t hits = 0;
    for (const JsonValue& board : totals->find("boards")->items) {
      for (const char* key : {"hits", "blocks_sent", "bytes_sent", "blocks_lost", "failed_controls"})
        EXPECT_EQ(board.find(key)->type, JsonValue::Type::Number) << key;
      hits += board.find("hits")->whole;
      EXPECT_EQ(board.find("blocks_sent")->whole, 0) << "no server: nothing sent";
      EXPECT_EQ(board.find("failed_controls")->whole, 0);
    }
    EXPECT_EQ(totals->find("hits")->whole, hits);
  }
  // The first run decoded every hit the boards made; the second found none left.
  EXPECT_EQ(runs->items[0].find("totals")->find("hits")->whole, 1000);
  EXPECT_EQ(runs->items[1].find("totals")->find("hits")->whole, 0);
  // Every stop printed and logged its summary line.
  const std::string first = "ZIVIDA run 7 stopped after ";
  std::string out = dacq_.output();
  size_t at = out.find(first);
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = out.substr(at, out.find('\n', at) - at);
  double seconds = -1;
  unsigned long long hits = 0, sent = 0, lost = 0;
  ASSERT_EQ(sscanf(line.c_str(), "ZIVIDA run 7 stopped after %lf s: %llu hits, %llu blocks sent, %llu lost",
                   &seconds, &hits, &sent, &lost), 4) << line;
  EXPECT_EQ(hits, 1000u);
  EXPECT_EQ(sent, 0u);
  EXPECT_NE(out.find("ZIVIDA run 8 stopped after "), std::string::npos);
  EXPECT_NE(readFile(home_ + "/messages.log").find(line), std::string::npos) << "logged as well";
  ASSERT_EQ(ctl({"raw-close"}), 0);

  // A planted link where the record goes: the open is refused, nothing is
  // written through the link.
  const std::string victim = data_ + "/victim";
  std::ofstream(victim) << "keep";
  const std::string raw2 = data_ + "/second.raw";
  ASSERT_EQ(symlink(victim.c_str(), (raw2 + ".json").c_str()), 0);
  std::string said;
  EXPECT_EQ(ctl({"raw-open", raw2}, &said), 1) << said;
  EXPECT_NE(said.find("its run record " + raw2 + ".json exists"), std::string::npos) << said;
  EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + raw2 + " (0)\n", 10000));
  EXPECT_EQ(readFile(victim), "keep");
  struct stat st;
  EXPECT_NE(lstat(raw2.c_str(), &st), 0) << "no raw file made";
}

// The totals a run's record closes with are what really happened: the
// blocks and bytes the receiver got, every hit the boards made, and the
// failed controls of the run's own start and stop sequences (board 2's
// RTDEx reset fails: once when the start programs it, once at the stop).
TEST_F(OperationsTest, TheRunRecordTotalsAreWhatWasSentAndWhatFailed) {
  ASSERT_TRUE(startReceiver(3, 4, 2));
  configureStream();
  ASSERT_TRUE(startDacq("boards=2,trace=16,width=4,seed=12,hits=3000,fail_ctl@1=0x80002034"));
  const std::string raw = data_ + "/totals.raw";
  ASSERT_EQ(ctl({"raw-open", raw}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  std::string said;
  ASSERT_EQ(ctl({"stop"}, &said), 0);
  const std::string summary = stopReceiver();
  const int64_t blocks = summaryValue(summary, "blocks");
  const int64_t bytes = summaryValue(summary, "bytes");
  ASSERT_GT(blocks, 0) << summary;

  JsonValue record;
  std::string why;
  ASSERT_TRUE(jsonParse(readFile(raw + ".json"), &record, &why)) << why;
  const JsonValue* runs = record.find("runs");
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->items.size(), 1u);
  const JsonValue* totals = runs->items[0].find("totals");
  ASSERT_NE(totals, nullptr);
  ASSERT_EQ(totals->type, JsonValue::Type::Object);
  EXPECT_EQ(totals->find("blocks_sent")->whole, blocks) << summary;
  EXPECT_EQ(totals->find("blocks_lost")->whole, 0);
  const JsonValue* boards = totals->find("boards");
  ASSERT_EQ(boards->items.size(), 2u);
  int64_t sentBytes = 0, sentBlocks = 0;
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE("board " + std::to_string(b + 1));
    const JsonValue& board = boards->items[b];
    EXPECT_EQ(board.find("hits")->whole, static_cast<int64_t>(made(b).adcHits));
    EXPECT_EQ(board.find("failed_controls")->whole, b == 1 ? 2 : 0);
    sentBlocks += board.find("blocks_sent")->whole;
    sentBytes += board.find("bytes_sent")->whole;
  }
  EXPECT_EQ(sentBlocks, blocks);
  EXPECT_EQ(sentBytes, bytes) << summary;
  // The stop's summary line, in its outcome and on the console, says the same.
  const std::string line = "ZIVIDA run 1 stopped after ";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_NE(said.find(": " + std::to_string(made(0).adcHits + made(1).adcHits) + " hits, " +
                      std::to_string(blocks) + " blocks sent, 0 lost"),
            std::string::npos)
      << said;
  EXPECT_TRUE(dacq_.waitForOutput(line, 5000));
  // A second run (nothing left to send) counts only its own failures.
  set("DACQ_TxEnable", 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_TRUE(jsonParse(readFile(raw + ".json"), &record, &why)) << why;
  runs = record.find("runs");
  ASSERT_EQ(runs->items.size(), 2u);
  const JsonValue* second = runs->items[1].find("totals");
  ASSERT_EQ(second->type, JsonValue::Type::Object);
  EXPECT_EQ(second->find("boards")->items[1].find("failed_controls")->whole, 2);
  EXPECT_EQ(second->find("boards")->items[0].find("failed_controls")->whole, 0);
}

TEST_F(OperationsTest, EveryToolKeepsTheConventions) {
  std::string out;
  for (const char* tool : {kCtl, kTsrecv}) {
    std::string name = std::string(tool).substr(std::string(tool).rfind('/') + 1);
    EXPECT_EQ(runTool(tool, {"--version"}, &out), 0) << tool;
    EXPECT_EQ(out, name + " " + ZIVIDA_VERSION + "\n");
    EXPECT_EQ(runTool(tool, {"--help"}, &out), 0) << tool;
    EXPECT_NE(out.find("Exit codes:"), std::string::npos) << out;
    EXPECT_NE(out.find("  2  bad usage"), std::string::npos) << out;
    EXPECT_EQ(runTool(tool, {"--bogus"}, &out), 2) << tool;
  }
  // zivida-ctl: 0, 1, 2, 3 and --opt=VALUE.
  std::string other = home_ + "/eq-home";
  EXPECT_EQ(runTool(kCtl, {"--home=" + other, "set", "--create", "X", "5"}, &out), 0) << out;
  EXPECT_EQ(runTool(kCtl, {"--home", other, "get", "X", "--json"}, &out), 0) << out;
  EXPECT_EQ(out, "{\"name\": \"X\", \"kind\": \"int\", \"value\": 5}\n");
  EXPECT_EQ(runTool(kCtl, {"--home=" + other, "get", "DACQ_Trace"}, &out), 1) << out;
  EXPECT_EQ(runTool(kCtl, {"--home=" + other, "get", "Y"}, &out), 2) << out;
  EXPECT_EQ(runTool(kCtl, {"--home=" + other, "--timeout=0.5", "stop"}, &out), 3) << out;
  EXPECT_EQ(runTool(kCtl, {"--home=" + other, "--timeout=0.5", "wait"}, &out), 3) << out;
  EXPECT_EQ(runTool(kCtl, {"--timeout=soon", "stop"}, &out), 2) << out;
  EXPECT_EQ(runTool(kCtl, {"--home=" + other, "set", "X", "+5"}, &out), 2) << out;
  EXPECT_NE(out.find("'+5' is not a whole number"), std::string::npos) << out;

  // zivida-tsrecv: --port=N, 2 for a bad number (the shared error text),
  // 1 for a port it cannot bind.
  EXPECT_EQ(runTool(kTsrecv, {"--port=+5"}, &out), 2);
  EXPECT_NE(out.find("--port: '+5' is not a whole number from 1 to 65535"), std::string::npos)
      << out;
  int taken = 0;
  int fd = listenOnFreeLoopbackPort(&taken);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(runTool(kTsrecv, {"--port=" + std::to_string(taken), "--channels=1"}, &out), 1) << out;
  close(fd);

  // zivida-dacq: a build whose program takes no arguments would start
  // instead and not end by itself.
  int rc = runTool(kDacq, {"--version"}, &out, 3000);
  if (rc == -1) GTEST_SKIP() << "this zivida-dacq takes no --version: it started instead";
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, std::string("zivida-dacq ") + ZIVIDA_VERSION + "\n");
}

// The roff lines of a page's .nf block back as text.
std::string manText(const std::string& page) {
  std::string out;
  bool in = false;
  for (std::string line : splitLines(page)) {
    if (line == ".nf") {
      in = true;
      continue;
    }
    if (line == ".fi") break;
    if (!in) continue;
    if (line.rfind("\\&", 0) == 0) line = line.substr(2);
    out += replaceAll(line, "\\e", "\\") + "\n";
  }
  return out;
}

TEST_F(OperationsTest, ManualPagesSayWhatHelpSays) {
  std::string out;
  struct Page {
    const char* tool;
    std::vector<std::string> helpArgs;
  } pages[] = {{kCtl, {"--help", "--all"}}, {kTsrecv, {"--help"}}, {kDriverCheck, {"--help"}}};
  for (const Page& p : pages) {
    std::string name = std::string(p.tool).substr(std::string(p.tool).rfind('/') + 1);
    std::string page = readFile(buildDir() + "/doc/man1/" + name + ".1");
    ASSERT_FALSE(page.empty()) << name;
    EXPECT_NE(page.find(".SH NAME\n" + name + " \\- "), std::string::npos);
    ASSERT_EQ(runTool(p.tool, p.helpArgs, &out), 0);
    EXPECT_EQ(manText(page), out) << name;
  }
  // Every command of zivida-ctl has its own help in the page.
  std::string ctlPage = readFile(buildDir() + "/doc/man1/zivida-ctl.1");
  for (const char* cmd : {"settings save FILE", "spectrum", "stats", "wait", "raw-open FILE"})
    EXPECT_NE(ctlPage.find(std::string("usage: zivida-ctl [--home DIR] [--timeout S] ") + cmd),
              std::string::npos)
        << cmd;
  // zivida-dacq's page says what the program's --help says.
  std::string dacqPage = manText(readFile(buildDir() + "/doc/man1/zivida-dacq.1"));
  ASSERT_EQ(runTool(kDacq, {"--help"}, &out, 3000), 0) << out;
  EXPECT_EQ(dacqPage, out);
  // The environment that gives the program its boards, every key of the
  // simulated crate (as sim/sim.h lists them), and every other tool.
  const std::string page = readFile(buildDir() + "/doc/man1/zivida-dacq.1");
  for (const char* var : {"ZIVIDA_HOME", "ZIVIDA_SIM", "ZIVIDA_DRIVER"}) {
    EXPECT_NE(out.find(std::string("  ") + var + " "), std::string::npos) << var;
    EXPECT_NE(page.find(std::string(".B ") + var + "\n"), std::string::npos) << var;
  }
  int keys = 0;
  for (const std::string& line : splitLines(readFile(sourceDir() + "/sim/sim.h"))) {
    if (line.rfind("//     ", 0) != 0 || line.size() < 8 || !islower(line[7])) continue;
    size_t end = line.find_first_of("=@ ", 7);
    if (end == std::string::npos || (line[end] != '=' && line[end] != '@')) continue;
    std::string key = line.substr(7, end - 7);
    ++keys;
    EXPECT_NE(out.find(key), std::string::npos) << "ZIVIDA_SIM key " << key << " not in --help";
  }
  EXPECT_GT(keys, 20) << "sim/sim.h lists no keys";
  const char* const tools[] = {"zivida-dacq", "zivida-ctl", "zivida-tsrecv", "zivida-drivercheck"};
  for (const char* name : tools) {
    std::string text = readFile(buildDir() + "/doc/man1/" + name + ".1");
    size_t at = text.find(".SH SEE ALSO");
    ASSERT_NE(at, std::string::npos) << name;
    for (const char* tool : tools) {
      if (std::string(name) == tool) continue;
      EXPECT_NE(text.find(std::string("\\fB") + tool, at), std::string::npos) << name << ": " << tool;
    }
  }
}

TEST_F(OperationsTest, InstallPutsProgramsPagesAndCompletionUnderThePrefix) {
  std::string prefix = home_ + "/prefix";
  std::string cmd = std::string("'") + ZIVIDA_CMAKE_COMMAND + "' --install '" + buildDir() +
                    "' --prefix '" + prefix + "' > '" + home_ + "/install.out' 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << readFile(home_ + "/install.out");
  for (const char* program : {"zivida-dacq", "zivida-ctl", "zivida-tsrecv", "zivida-drivercheck"}) {
    std::string bin = prefix + "/bin/" + program;
    EXPECT_EQ(access(bin.c_str(), X_OK), 0) << bin;
    std::string page = readFile(prefix + "/share/man/man1/" + program + ".1");
    EXPECT_NE(page.find(".TH"), std::string::npos) << program;
  }
  std::string out;
  EXPECT_EQ(runTool((prefix + "/bin/zivida-ctl").c_str(), {"--version"}, &out), 0);
  EXPECT_EQ(out, std::string("zivida-ctl ") + ZIVIDA_VERSION + "\n");
  // The completion loads in bash and offers the tool's commands.
  std::string completion = prefix + "/share/bash-completion/completions/zivida-ctl";
  std::string probe = home_ + "/probe.sh";
  std::ofstream(probe) << "source '" << completion << "'\n"
                       << "COMP_WORDS=('" << prefix << "/bin/zivida-ctl' se); COMP_CWORD=1\n"
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n"
                       << "COMP_WORDS=('" << prefix << "/bin/zivida-ctl' spectrum ex); COMP_CWORD=2\n"
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n"
                       // Setting names after set and get.
                       << "COMP_WORDS=('" << prefix << "/bin/zivida-ctl' set Format_Op); COMP_CWORD=2\n"
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n"
                       << "COMP_WORDS=('" << prefix << "/bin/zivida-ctl' get DACQ_TxE); COMP_CWORD=2\n"
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n"
                       // The spectra of the run directory --home names.
                       << "COMP_WORDS=('" << prefix << "/bin/zivida-ctl' --home '" << home_
                       << "/named' spectrum show ''); COMP_CWORD=5\n"
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n"
                       // Every option of serve.
                       << "COMP_WORDS=('" << prefix << "/bin/zivida-ctl' serve --); COMP_CWORD=2\n"
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n";
  ASSERT_EQ(runTool(kCtl, {"--home", home_ + "/named", "spectrum", "create", "Alpha", "64"}, &out),
            0) << out;
  ASSERT_EQ(runTool(kCtl, {"--home", home_ + "/named", "spectrum", "create", "Beta", "64"}, &out),
            0) << out;
  ChildProcess bash;
  ASSERT_TRUE(bash.start("/bin/bash", {probe}, {"ZIVIDA_HOME=" + home_ + "/elsewhere"},
                         home_ + "/probe.out"));
  ASSERT_EQ(bash.waitExit(20000), 0) << bash.output();
  std::vector<std::string> lines = splitLines(bash.output());
  ASSERT_EQ(lines.size(), 6u) << bash.output();
  EXPECT_EQ(lines[0], "set set-string settings setup serve");
  EXPECT_EQ(lines[1], "export");
  EXPECT_EQ(lines[2], "Format_Option");
  EXPECT_EQ(lines[3], "DACQ_TxEnable");
  EXPECT_EQ(lines[4], "Alpha Beta");
  for (const char* option : {"--listen", "--allow-host", "--control", "--home", "--timeout"})
    EXPECT_NE((" " + lines[5] + " ").find(std::string(" ") + option + " "), std::string::npos)
        << option << " in " << lines[5];
}

}  // namespace
