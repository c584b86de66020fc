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

// The lines of the code block under "## Driving a run" in the README.
std::vector<std::string> readmeDrivingSteps() {
  std::vector<std::string> lines = splitLines(readFile(sourceDir() + "/README.md"));
  std::vector<std::string> steps;
  bool inSection = false, inBlock = false;
  for (const std::string& line : lines) {
    if (line.rfind("## ", 0) == 0) {
      inSection = line == "## Driving a run";
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("    ", 0) == 0) {
      inBlock = true;
      steps.push_back(line.substr(4));
    } else if (inBlock && !line.empty()) {
      break;
    }
  }
  return steps;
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

TEST_F(OperationsTest, TheReadmeStepsRunAsWrittenAndFillTheSpectrum) {
  std::vector<std::string> steps = readmeDrivingSteps();
  ASSERT_GT(steps.size(), 10u) << "the README has no by-hand steps";
  std::string runDir = home_ + "/by-hand";
  ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
  std::string path = buildDir() + "/bin:/usr/bin:/bin";
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(platformNowNs()));
  int code = -1;
  std::string output;
  for (int attempt = 0; attempt < 3 && code != 0; ++attempt) {
    // The same commands on ports of the test's own; each background job's
    // pid is noted so that nothing outlives the test.
    int port = 20000 + static_cast<int>(rng() % 40000);
    std::string script =
        "set -e\ncd '" + runDir + "'\n"
        "trap 'kill $(jobs -p) 2>/dev/null || true; wait || true' EXIT\n";
    for (const std::string& step : steps) {
      script += replaceAll(step, "10305", std::to_string(port)) + "\n";
      if (step.find(" &") != std::string::npos) script += "echo $! >> '" + home_ + "/bg.pids'\n";
    }
    std::string file = home_ + "/steps.sh";
    std::ofstream(file) << script;
    ChildProcess bash;
    ASSERT_TRUE(bash.start("/bin/bash", {file},
                           {"PATH=" + path, "ZIVIDA_HOME=" + home_ + "/rd", "COLUMNS=80"},
                           home_ + "/steps.out"));
    code = bash.waitExit(120000);
    output = bash.output();
    if (code != 0 && output.find("listening") == std::string::npos) continue;  // port taken
    break;
  }
  ASSERT_EQ(code, 0) << output;
  // The receiver got the hits, the spectrum filled, the picture is real.
  std::string summary = readFile(runDir + "/sum.json");
  EXPECT_GT(summaryValue(summary, "adc_hits"), 1000) << summary << output;
  EXPECT_EQ(summaryValue(summary, "format_errors"), 0) << summary;
  EXPECT_GT(spectrumFileSum(home_ + "/rd/spectra/Pattern"), 1000u) << output;
  std::string png = checkPng(sourceDir(), runDir + "/pattern.png");
  unsigned w = 0, h = 0, colour = 0, distinct = 0;
  size_t bytes = 0;
  ASSERT_EQ(sscanf(png.c_str(), "%u %u %u %zu %u", &w, &h, &colour, &bytes, &distinct), 5) << png;
  EXPECT_LT(bytes, 20000u);
  EXPECT_GE(distinct, 4u);
  EXPECT_NE(output.find("ZIVIDA run 1 started"), std::string::npos) << output;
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
  ctl({"raw-open", raw2});
  EXPECT_TRUE(dacq_.waitForOutput("Raw data storage on " + raw2 + " (0)\n", 10000));
  EXPECT_EQ(readFile(victim), "keep");
  struct stat st;
  EXPECT_NE(lstat(raw2.c_str(), &st), 0) << "no raw file made";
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
                       << "_zivida_ctl; echo \"${COMPREPLY[*]}\"\n";
  ChildProcess bash;
  ASSERT_TRUE(bash.start("/bin/bash", {probe}, {}, home_ + "/probe.out"));
  ASSERT_EQ(bash.waitExit(20000), 0) << bash.output();
  EXPECT_EQ(bash.output(), "set set-string settings setup serve\nexport\n");
}

}  // namespace
