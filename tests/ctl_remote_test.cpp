// Tests of zivida-ctl --url and zivida-ctl cluster against fake nodes: small
// HTTP servers in the test that answer the control API the way a serve
// --control does, and can refuse, fail or never answer on demand. The
// system test tests/system_cluster_test.py runs the real programs on test
// hosts of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "services/services.h"
#include "tests/testsupport.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_remote.h"

namespace {

using nlohmann::json;
using namespace ctl_internal;

// What every fake node of a test did, in order ("NAME action").
struct Journal {
  // Guards entries: the server threads of several nodes add to one journal while the test's thread
  // reads or clears it.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(e);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
  }
  // Returns a copy made under the lock, so a caller can walk through it while nodes go on adding.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

// A node: zivida-dacq's state as the API shows it, and the faults to play.
class FakeNode {
 public:
  // Registers the handlers first, then binds, then starts the listening thread, and returns only
  // when the server runs, so a test can send a request straight after. The handlers hold this, so
  // a node must stay at one address; the cluster tests keep theirs behind unique_ptr.
  FakeNode(std::string name, std::string token, Journal* journal)
      : name_(std::move(name)), token_(std::move(token)), journal_(journal) {
    server_.Get("/api/status", [this](const httplib::Request& q, httplib::Response& r) {
      // authorised takes and releases mutex_ itself. The mutex is not recursive, so a handler may
      // lock it only after this call.
      if (!authorised(q, r)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      json j;
      j["running"] = running;
      j["run_state"] = runState;
      j["paused"] = paused;
      j["run_number"] = runNumber;
      // The status test expects this as 2.500 MB/s, and the rate of the counter below as 1234
      // events/s.
      j["output_bytes_per_second"] = 2.5e6;
      j["counters"] = json::array({{{"index", kStatPassOutput}, {"count", 77}, {"rate", 1234}}});
      j["alerts"] = alerts;
      r.set_content(j.dump(), "application/json");
    });
    server_.Post(R"(/api/actions/([a-z0-9-]+))", [this](const httplib::Request& q,
                                                        httplib::Response& r) {
      if (!authorised(q, r)) return;
      std::string action = q.matches[1];
      // Noted before the node holds, refuses or carries out the action, so the journal shows what
      // was sent and not what succeeded.
      journal_->add(name_ + " " + action);
      // Must stay ahead of the lock below: hangIf takes mutex_ for each look at hangOn, and a held
      // action must leave the mutex free so that the node can still answer other requests.
      hangIf(action);
      std::lock_guard<std::mutex> lock(mutex_);
      lastBody = q.body;
      int status = 200;
      std::string message;
      // Looked up before the actions themselves, so a refused action leaves the state as it was: a
      // start refused with 409 keeps runState at 1 and the run number unchanged.
      if (auto f = refuse.find(action); f != refuse.end()) {
        status = f->second.first;
        message = f->second.second;
      } else if (action == "start") {
        // A start is taken only in state 1 and adds one to the run number itself. A node given 41
        // beforehand therefore runs as 42.
        if (runState != 1) {
          status = 409;
          message = "not ready";
        } else {
          runState = 2;
          ++runNumber;
        }
      } else if (action == "stop" || action == "reset" || action == "setup") {
        runState = 1;
      } else if (action == "pause") {
        // A toggle: a pause sent to a node already paused would set it going again. The cluster
        // pause test depends on this.
        paused = !paused;
      } else if (action == "resume") {
        paused = false;
      } else if (action == "terminate") {
        // Only the flag changes; the server goes on answering, so status can still be asked and
        // then shows a node that is not running.
        running = false;
      } else if (action != "release-spectrum" && action != "raw-open" && action != "clear-stats" &&
                 action != "check-ts") {
        // The actions named in the condition above succeed without changing the state; a name that
        // matches nothing here gets a 404.
        status = 404;
        message = "no action " + action;
      }
      json j;
      j["ok"] = status == 200;
      j["message"] = message;
      // The result follows the HTTP status: 200 gives 0, 409 gives 1, 422 gives 2 and the rest,
      // such as 404 or 503, give 3.
      j["result"] = status == 200 ? 0 : status == 409 ? 1 : status == 422 ? 2 : 3;
      // Holds a real line break, so that the test can see it escaped when zivida-ctl prints the
      // answer.
      if (action == "check-ts") j["answer"] = "connected\n1";
      r.status = status;
      r.set_content(j.dump(), "application/json");
    });
    server_.Get(R"(/api/vars/([A-Za-z_0-9]+))", [this](const httplib::Request& q,
                                                      httplib::Response& r) {
      if (!authorised(q, r)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      std::string name = q.matches[1];
      json j;
      j["name"] = name;
      if (name == "DACQ_RunNumber") {
        j["kind"] = "int";
        j["value"] = runNumber;
      } else if (name == "DACQ_State") {
        j["kind"] = "int";
        j["value"] = runState;
      } else if (name == "TS_Server") {
        j["kind"] = "string";
        j["value"] = "host\n1";
      } else if (name == "DACQ_Stats") {
        j["kind"] = "int[128]";
        // All 128 elements are 3, so an indexed read such as DACQ_Stats[5] has to print 3.
        j["value"] = std::vector<int>(128, 3);
      } else {
        r.status = 404;
        // Replaces the whole object, so the name entered above does not appear in the error
        // answer.
        j = {{"error", "no NetVar " + name}};
      }
      r.set_content(j.dump(), "application/json");
    });
    server_.Put(R"(/api/vars/([A-Za-z_0-9]+))", [this](const httplib::Request& q,
                                                      httplib::Response& r) {
      if (!authorised(q, r)) return;
      // The body goes in word for word; the cluster start test searches the journal for the exact
      // text of the value sent.
      journal_->add(name_ + " put " + std::string(q.matches[1]) + " " + q.body);
      std::lock_guard<std::mutex> lock(mutex_);
      // With exceptions off, malformed JSON gives a discarded value, which fails is_object below,
      // so the run number stays as it was instead of the handler throwing.
      json j = json::parse(q.body, nullptr, false);
      if (std::string(q.matches[1]) == "DACQ_RunNumber" && j.is_object() &&
          j["value"].is_number_integer()) {
        runNumber = j["value"].get<int64_t>();
      }
      // The answer is the same whether or not the variable was one that the node keeps; only
      // DACQ_RunNumber has an effect.
      r.set_content("{}", "application/json");
    });
    server_.Get("/api/settings", [this](const httplib::Request& q, httplib::Response& r) {
      if (!authorised(q, r)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      json list = json::array();
      for (const auto& [name, value] : settings) {
        list.push_back({{"name", name}, {"kind", "int"}, {"description", "a setting"},
                        {"value", value}});
      }
      // A setting with no value: a save writes it as a comment line and leaves it out of its
      // count.
      list.push_back({{"name", "TS_Server"}, {"kind", "string"}, {"description", "server"},
                      {"value", nullptr}});
      r.set_content(json({{"ok", true}, {"settings", list}}).dump(), "application/json");
    });
    server_.Put("/api/settings", [this](const httplib::Request& q, httplib::Response& r) {
      if (!authorised(q, r)) return;
      journal_->add(name_ + " settings " + q.body);
      std::lock_guard<std::mutex> lock(mutex_);
      // Comes before the body is read, so a node that refuses keeps its old settings whole.
      if (refuseSettings) {
        r.status = 400;
        r.set_content(R"({"error": "line 2: DACQ_Bogus is not a setting"})", "application/json");
        return;
      }
      // The test's settings files: NAME = NUMBER lines and comments.
      std::map<std::string, int> got;
      for (const std::string& line : splitLines(q.body)) {
        char name[64];
        int value = 0;
        if (line.empty() || line[0] == '#') continue;
        // At most 63 characters are read into the 64 of name, which leaves room for the closing
        // zero. DACQ_StatsTime = 2 converts two fields and is kept; a line that converts fewer is
        // passed over.
        if (sscanf(line.c_str(), "%63s = %d", name, &value) == 2) got[name] = value;
      }
      // The new map replaces the old one and is not merged into it. After a load of DACQ_StatsTime
      // alone, an earlier A is gone, so finding A again proves that it was put back.
      settings = got;
      r.set_content(json({{"ok", true}, {"message", "set"}, {"count", got.size()}}).dump(),
                    "application/json");
    });
    // The system picks a free port, so several nodes can run side by side. Binding here, before
    // the thread starts, means that port_ is already known when url() is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The bound socket is served on a thread of its own; the loop after it waits until the server
    // reports that it runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stopping_ has to be set first: it frees a handler waiting in hangIf, which the join would
  // otherwise wait for without end. Destroying a node is also how the tests make it unreachable.
  ~FakeNode() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& name() const { return name_; }

  // State shown and changed by the API (under mutex_ while the server runs).
  bool running = true;
  // The values used here: 0 is never reset, 1 is ready and 2 is a run going. Only 1 accepts a
  // start.
  int runState = 1;
  bool paused = false;
  int64_t runNumber = 0;
  json alerts = json::array();
  std::map<std::string, int> settings = {{"DACQ_StatsTime", 1}};
  std::map<std::string, std::pair<int, std::string>> refuse;  // action -> status, message
  bool refuseSettings = false;
  std::string hangOn;        // this action is answered only after the test ends
  std::string lastBody;      // the last action's body
  std::string lastAuth;      // the last Authorization header

  // The plain auto return type gives the caller a copy, so settings or lastBody can be compared
  // after the lock is released. f must not call locked again, as the second lock of the same mutex
  // would never be granted.
  template <typename F> auto locked(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 private:
  // Answers 401 when the header is absent and 403 when it differs from Bearer and the token. On
  // false the response is already filled in and the handler has to return at once. The header is
  // recorded before the checks, so lastAuth also shows a refused one.
  bool authorised(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastAuth = q.get_header_value("Authorization");
    if (!q.has_header("Authorization")) {
      r.status = 401;
      r.set_content(R"({"error": "no token"})", "application/json");
      return false;
    }
    if (lastAuth != "Bearer " + token_) {
      r.status = 403;
      r.set_content(R"({"error": "wrong token"})", "application/json");
      return false;
    }
    return true;
  }
  void hangIf(const std::string& action) {
    // hangOn is read afresh every 5 ms with the mutex free between looks, so an action is let go
    // by a change of hangOn as well as by the end of the node. It then carries on as if it had
    // just arrived.
    while (!stopping_ && locked([&] { return action == hangOn; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string name_, token_;
  Journal* journal_;
  std::mutex mutex_;
  httplib::Server server_;
  int port_ = 0;
  // Atomic because the handler threads read it without mutex_ while the destructor sets it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct CtlRun {
  int rc;
  std::string out, err;
};

// Calls ctlMain inside the test process, so no built program is needed, with its requests going
// over loopback HTTP to the fake nodes. Each test gets a run directory with a token file, and the
// cluster tests add three nodes and their node file through makeCluster.
class RemoteTest : public ZividaHomeTest {
 protected:
  // words is taken by value because argv points into its strings: they have to be writable and to
  // stay in place until ctlMain returns.
  CtlRun ctl(std::vector<std::string> words) {
    words.insert(words.begin(), "zivida-ctl");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // argv ends in a null pointer as it does for main, and the count passed below leaves that
    // entry out.
    argv.push_back(nullptr);
    CtlRun r;
    // Both captures must be in place before ctlMain runs, and their texts are taken before they go
    // out of scope.
    StdoutCapture out;
    StderrCapture err;
    r.rc = ctlMain(static_cast<int>(argv.size()) - 1, argv.data());
    r.out = out.text();
    r.err = err.text();
    // The token is never printed, whatever happened.
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    return r;
  }
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  void SetUp() override {
    // The base class comes first, since the token file is written into the home_ it prepares.
    ZividaHomeTest::SetUp();
    tokenFile_ = home_ + "/node.token";
    // The file ends in a newline that must not be sent: a node compares the header exactly, and a
    // token with the newline would get a 403.
    write(tokenFile_, std::string(kToken) + "\n");
  }
  // Three nodes a, b, c in the file in that order (token files relative).
  std::string makeCluster() {
    // The letters are the nodes' places in nodes_: a is 0, b is 1 and c is 2. They share one
    // journal, which gives the order of actions across the nodes.
    for (const char* n : {"a", "b", "c"}) nodes_.push_back(std::make_unique<FakeNode>(n, kToken, &journal_));
    mkdir((home_ + "/conf").c_str(), 0700);
    // The node file names this token file just as t, which exists only in conf, so the name has to
    // be resolved from the node file's own directory.
    write(home_ + "/conf/t", std::string(kToken) + "\n");
    std::string text = "# the test's nodes\n\n";
    // Mixes spaces, a tab and a trailing comment, so each cluster test also reads a node file in
    // its looser form.
    for (auto& n : nodes_) text += n->name() + "  " + n->url() + "\tt   # node " + n->name() + "\n";
    write(home_ + "/conf/nodes", text);
    return home_ + "/conf/nodes";
  }
  // Gives the nodes that were sent an action, in the order of arrival. An entry such as "c stop"
  // is split by position, the name at 0 and the action from 2, so it works only for names of one
  // letter. Put and settings entries have more text after the word and do not match a bare action.
  std::vector<std::string> actionsOf(const std::string& action) {
    std::vector<std::string> out;
    for (const std::string& e : journal_.all()) {
      if (e.size() > 2 && e.substr(2) == action) out.push_back(e.substr(0, 1));
    }
    return out;
  }

  // ctl() fails a test when this text turns up in the output, so it must not be a word that
  // messages could hold by chance.
  static constexpr const char* kToken = "s3cr3t-t0ken-value";
  std::string tokenFile_;
  Journal journal_;
  // Declared after journal_ so that it is destroyed first: until their threads are joined, the
  // nodes may still write to the journal.
  std::vector<std::unique_ptr<FakeNode>> nodes_;
};

/* ------------------------------------------------------------------------ */
/* --url: one node                                                           */
/* ------------------------------------------------------------------------ */

TEST_F(RemoteTest, ActionAnswersGiveTheExitCodesOfTheLocalCommands) {
  FakeNode node("n", kToken, &journal_);
  struct Case {
    int status;
    std::string message;
    int rc;
    const char* out;  // on stdout
    const char* err;  // in stderr
  } cases[] = {
      {200, "", kCtlOk, "", ""},
      {409, "a run is going", kCtlFailed, "", "clear-stats: a run is going"},
      {422, "no such file", kCtlUsage, "", "clear-stats: no such file"},
      {500, "set-up failed", kCtlFailed, "", "clear-stats: set-up failed"},
      {503, "no zivida-dacq", kCtlNoProgram, "", "no zivida-dacq"},
      {504, "no answer within 30 s", kCtlFailed, "", "no answer within 30 s"},
      {404, "unknown", kCtlUsage, "", "not an action of that node"},
  };
  for (const Case& c : cases) {
    node.locked([&] {
      node.refuse.clear();
      // For 200 the map stays empty and the node carries out clear-stats itself; the other rows
      // get their status and message from here.
      if (c.status != 200) node.refuse["clear-stats"] = {c.status, c.message};
      return 0;
    });
    CtlRun r = ctl({"--url", node.url(), "--token-file", tokenFile_, "clear-stats"});
    EXPECT_EQ(r.rc, c.rc) << c.status << r.err;
    EXPECT_EQ(r.out, c.out) << c.status;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.status << ": " << r.err;
  }
  // Holds the header of the latest request, here that of the 404 row: the token without the
  // newline of its file.
  EXPECT_EQ(node.locked([&] { return node.lastAuth; }), std::string("Bearer ") + kToken);
  // A spectrum's name goes as "name"; an answer in EXEC_Parameter is
  // printed, escaped, as the local command prints it.
  CtlRun r = ctl({"--url", node.url(), "--token-file", tokenFile_, "release-spectrum", "Spec1"});
  EXPECT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_EQ(r.out, "");
  // Compared as parsed JSON, so spacing in the body does not matter.
  EXPECT_EQ(json::parse(node.locked([&] { return node.lastBody; })), json({{"name", "Spec1"}}));
  r = ctl({"--url", node.url(), "--token-file", tokenFile_, "check-ts"});
  // The line break inside the answer comes out as a backslash and an n, which keeps it to one
  // line; the last newline is added by the print.
  EXPECT_EQ(r.out, "connected\\n1\n");
  r = ctl({"--url", node.url(), "--token-file", tokenFile_, "raw-open", "/data/run.raw"});
  EXPECT_EQ(json::parse(node.locked([&] { return node.lastBody; })), json({{"file", "/data/run.raw"}}));
}

TEST_F(RemoteTest, TokenComesFromTheFileOrTheEnvironmentAndARefusalIsAnError) {
  FakeNode node("n", kToken, &journal_);
  // The environment belongs to the whole test process, so the variable is unset again before the
  // test ends, or later tests would find it.
  setenv("ZIVIDA_TOKEN", kToken, 1);
  CtlRun env = ctl({"--url", node.url(), "clear-stats"});
  EXPECT_EQ(env.rc, kCtlOk) << env.err;
  setenv("ZIVIDA_TOKEN", "wrong", 1);
  CtlRun wrong = ctl({"--url", node.url(), "clear-stats"});
  EXPECT_EQ(wrong.rc, kCtlFailed);
  EXPECT_NE(wrong.err.find("token was refused (HTTP 403)"), std::string::npos) << wrong.err;
  unsetenv("ZIVIDA_TOKEN");
  // With neither a file nor the variable this is a usage error, unlike the refused token above,
  // which counts as a failed command.
  CtlRun none = ctl({"--url", node.url(), "clear-stats"});
  EXPECT_EQ(none.rc, kCtlUsage);
  EXPECT_NE(none.err.find("--url needs a token"), std::string::npos) << none.err;
  // A file the test wrote wins over the environment.
  setenv("ZIVIDA_TOKEN", "wrong", 1);
  EXPECT_EQ(ctl({"--url", node.url(), "--token-file", tokenFile_, "clear-stats"}).rc, kCtlOk);
  unsetenv("ZIVIDA_TOKEN");
}

TEST_F(RemoteTest, ANodeThatNeverAnswersOrCannotBeReachedIsAClearError) {
  // A socket that listens but never accepts: the connect succeeds, no answer comes.
  int port = 0;
  int silent = listenOnFreeLoopbackPort(&port);
  ASSERT_GE(silent, 0);
  CtlRun mute = ctl({"--url", "http://127.0.0.1:" + std::to_string(port), "--token-file", tokenFile_,
                  "--timeout", "0.3", "stop"});
  EXPECT_EQ(mute.rc, kCtlFailed);
  EXPECT_NE(mute.err.find("did not answer within 0.3 s"), std::string::npos) << mute.err;
  close(silent);  // now nothing listens there
  CtlRun gone = ctl({"--url", "http://127.0.0.1:" + std::to_string(port), "--token-file", tokenFile_,
                  "--timeout", "2", "stop"});
  EXPECT_EQ(gone.rc, kCtlFailed);
  // Only the start of the address is compared, because the port differs from run to run.
  EXPECT_NE(gone.err.find("cannot connect to http://127.0.0.1:"), std::string::npos) << gone.err;

  // A server that takes the request and holds it.
  FakeNode node("n", kToken, &journal_);
  // The request stays in the handler after zivida-ctl has given up; the node's destructor releases
  // it at the end of the test.
  node.locked([&] { return node.hangOn = "stop"; });
  CtlRun held = ctl({"--url", node.url(), "--token-file", tokenFile_, "--timeout", "0.3", "stop"});
  EXPECT_EQ(held.rc, kCtlFailed);
  EXPECT_NE(held.err.find("did not answer within 0.3 s"), std::string::npos) << held.err;
}

TEST_F(RemoteTest, GetSetAndSettingsGoThroughTheApi) {
  FakeNode node("n", kToken, &journal_);
  auto remote = [&](std::vector<std::string> words) {
    // The options are put in front of the command word, in the order listed.
    words.insert(words.begin(), {"--url", node.url(), "--token-file", tokenFile_});
    return ctl(words);
  };
  // The 0x form is read as hexadecimal, so the get below prints 16.
  EXPECT_EQ(remote({"set", "DACQ_RunNumber", "0x10"}).rc, kCtlOk);
  CtlRun get = remote({"get", "DACQ_RunNumber"});
  EXPECT_EQ(get.out, "16\n");
  EXPECT_EQ(remote({"get", "TS_Server"}).out, "host\\n1\n");  // escaped as the local get does
  // The node's route takes only letters, digits and underscores, so the index cannot be part of
  // the request: the whole array is fetched and the element picked from it.
  EXPECT_EQ(remote({"get", "DACQ_Stats[5]"}).out, "3\n");
  // The order name, kind, value is zivida-ctl's own; the node's dump sorts its keys and sends kind
  // first.
  EXPECT_EQ(remote({"get", "--json", "DACQ_RunNumber"}).out,
            "{\"name\": \"DACQ_RunNumber\", \"kind\": \"int\", \"value\": 16}\n");
  CtlRun missing = remote({"get", "DACQ_Nothing"});
  EXPECT_EQ(missing.rc, kCtlFailed);
  EXPECT_NE(missing.err.find("no NetVar DACQ_Nothing"), std::string::npos);
  EXPECT_EQ(remote({"set", "DACQ_RunNumber", "twelve"}).rc, kCtlUsage);
  EXPECT_EQ(remote({"set", "DACQ_Stats[3]", "1"}).rc, kCtlUsage);  // the API sets whole NetVars

  std::string saved = home_ + "/saved.settings";
  CtlRun save = remote({"settings", "save", saved});
  EXPECT_EQ(save.rc, kCtlOk) << save.err;
  // The node lists two settings, but TS_Server has no value, so one is counted.
  EXPECT_EQ(save.out, "1 settings of " + node.url() + " saved in " + saved + "\n");
  std::string text = readFile(saved);
  EXPECT_NE(text.find("\n# a setting\nDACQ_StatsTime = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n# TS_Server = \"\"   (not set)\n"), std::string::npos) << text;
  write(saved, "DACQ_StatsTime = 2\n");
  CtlRun load = remote({"settings", "load", saved});
  EXPECT_EQ(load.rc, kCtlOk) << load.err;
  EXPECT_EQ(load.out, "1 settings of " + saved + " set in " + node.url() + "\n");
  // The outer brackets are needed: without them the macro would split its argument at the comma in
  // the template list.
  EXPECT_EQ(node.locked([&] { return node.settings; }), (std::map<std::string, int>{{"DACQ_StatsTime", 2}}));
  node.locked([&] { return node.refuseSettings = true; });
  CtlRun bad = remote({"settings", "load", saved});
  // The node's 400 becomes a usage error, and its message with the line number is passed on to the
  // user.
  EXPECT_EQ(bad.rc, kCtlUsage);
  EXPECT_NE(bad.err.find("line 2: DACQ_Bogus is not a setting"), std::string::npos) << bad.err;

  CtlRun stats = remote({"stats", "--json"});
  EXPECT_EQ(stats.rc, kCtlOk) << stats.err;
  json j = json::parse(stats.out);
  EXPECT_EQ(j["counters"][0]["index"], kStatPassOutput);
  EXPECT_EQ(j["counters"][0]["count"], 77);
  EXPECT_EQ(j["counters"][0]["rate"], 1234);
  // Commands of the local run directory only are refused, not run locally.
  EXPECT_EQ(remote({"list"}).rc, kCtlUsage);
  EXPECT_EQ(remote({"raw-open", "relative.dat"}).rc, kCtlUsage);
}

TEST_F(RemoteTest, StatusOfANodeAndItsExitCode) {
  FakeNode node("n", kToken, &journal_);
  auto status = [&] { return ctl({"--url", node.url(), "--token-file", tokenFile_, "status"}); };
  CtlRun fine = status();
  EXPECT_EQ(fine.rc, kCtlOk) << fine.err;
  // The whole text is compared, so a change of wording or order in the status output shows up
  // here.
  EXPECT_EQ(fine.out, "node " + node.url() + "\nzivida-dacq: running\nrun state 1: " +
                          "ready (set up, reset or stopped)\npaused: no\nrun number: 0\n" +
                          "output: 2.500 MB/s, 1234 events/s\nalerts: none\n");
  // An alert of level error makes the exit code a failure although the node runs. The control
  // character in its text must come out as the four characters \x01 and not reach the terminal.
  node.locked([&] { return node.alerts = json::array({{{"level", "error"}, {"text", "lost\x01"}}}); });
  CtlRun alarmed = status();
  EXPECT_EQ(alarmed.rc, kCtlFailed);
  EXPECT_NE(alarmed.out.find("error: lost\\x01\n"), std::string::npos) << alarmed.out;  // escaped
  // The alert is cleared in the same step, so the failure that follows can come only from the node
  // not running.
  node.locked([&] { node.alerts = json::array(); return node.running = false; });
  CtlRun down = status();
  EXPECT_EQ(down.rc, kCtlFailed);
  EXPECT_NE(down.out.find("zivida-dacq: not running\n"), std::string::npos);
}

TEST(RemoteParse, UrlsTokensAndNodeFiles) {
  struct UrlCase {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
  } urls[] = {
      {"http://10.1.2.3:9750", "10.1.2.3", 9750},   {"http://daq-2.lab:80/", "daq-2.lab", 80},
      {"http://[fd00::1]:9750", "fd00::1", 9750},   {"https://h:1", nullptr, 0},
      {"http://h", nullptr, 0},                     {"http://h:0", nullptr, 0},
      {"http://h:65536", nullptr, 0},               {"http://h:97/api", nullptr, 0},
      {"http://user@h:97", nullptr, 0},             {"http://:97", nullptr, 0},
      {"http://fd00::1:97", nullptr, 0},            {"http://h:9x", nullptr, 0},
  };
  // An empty answer from parseEndpointUrl means accepted. Ports 0 and 65536 lie just outside the
  // valid range, a final slash passes but a path does not, and an IPv6 address needs brackets
  // because its colons would run into the port's. For refused addresses only the presence of a
  // reason is checked, not its words.
  for (const UrlCase& c : urls) {
    Endpoint e;
    std::string why = parseEndpointUrl(c.url, &e);
    if (c.host == nullptr) {
      EXPECT_NE(why, "") << c.url;
    } else {
      EXPECT_EQ(why, "") << c.url;
      EXPECT_EQ(e.host, c.host);
      EXPECT_EQ(e.port, c.port);
    }
  }
}

class NodeFileTest : public ZividaHomeTest {};

TEST_F(NodeFileTest, LinesCommentsAndRelativeTokenFiles) {
  // Blanks around the token are dropped, giving tok-1, while the blank inside the next file's
  // token is an error.
  std::ofstream(home_ + "/good") << "  tok-1 \n";
  std::ofstream(home_ + "/blank") << "tok en\n";
  std::ofstream(home_ + "/empty") << "\n\n";
  // 5000 bytes, above the limit of 4096 named in the message.
  std::ofstream(home_ + "/big") << std::string(5000, 'x');
  std::vector<ClusterNode> nodes;
  // The second argument is the directory that relative token files start from: good becomes
  // home_/good, while the absolute path of d2 is used as it stands.
  EXPECT_EQ(parseNodeFile("# nodes\n\nd1 http://10.0.0.1:9750 good # first\n"
                          "d2\thttp://10.0.0.2:9750\t" + home_ + "/good\n", home_, &nodes), "");
  // An ASSERT, because the lines below index both nodes and must not run with fewer.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "d1");
  EXPECT_EQ(nodes[0].tokenFile, home_ + "/good");
  EXPECT_EQ(nodes[0].endpoint.token, "tok-1");
  EXPECT_EQ(nodes[1].endpoint.port, 9750);
  struct Bad {
    std::string text;
    const char* why;
  } bad[] = {
      {"", "no node is listed"},
      {"# only a comment\n", "no node is listed"},
      {"d1 http://h:1\n", "line 1: a node is NAME URL TOKEN-FILE, not 2 words"},
      {"d1 http://h:1 good extra\n", "not 4 words"},
      {"\nd/1 http://h:1 good\n", "line 2: the node name"},
      {"d1 http://h:1 good\nd1 http://h:2 good\n", "line 2: node d1 is listed twice"},
      {"d1 ftp://h:1 good\n", "is not http://HOST:PORT"},
      {"d1 http://h:1 missing\n", "cannot open the token file"},
      {"d1 http://h:1 blank\n", "holds a blank"},
      {"d1 http://h:1 empty\n", "is empty"},
      {"d1 http://h:1 big\n", "more than 4096 bytes"},
      {"d1 http://h:1 .\n", "not a regular file"},
  };
  for (const Bad& b : bad) {
    std::string why = parseNodeFile(b.text, home_, &nodes);
    EXPECT_NE(why.find(b.why), std::string::npos) << b.text << " -> " << why;
    EXPECT_EQ(why.find("tok-1"), std::string::npos) << why;  // never the token
    EXPECT_EQ(why.find("tok en"), std::string::npos) << why;
  }
}

/* ------------------------------------------------------------------------ */
/* cluster                                                                   */
/* ------------------------------------------------------------------------ */

TEST_F(RemoteTest, ClusterStartSharesOneRunNumberAndStopsInReverseOrder) {
  std::string file = makeCluster();
  // The nodes start from 7, 41 and 0. The highest, 41, is written to each node, and each start
  // adds one, so the three run as 42.
  nodes_[0]->locked([&] { return nodes_[0]->runNumber = 7; });
  nodes_[1]->locked([&] { return nodes_[1]->runNumber = 41; });  // the highest number decides
  nodes_[2]->locked([&] { return nodes_[2]->runState = 0; });    // never reset: set up and reset first
  // --home: the run number also goes into that run directory, for a
  // recorder of this computer.
  CtlRun start = ctl({"--home", home_, "cluster", file, "start"});
  ASSERT_EQ(start.rc, kCtlOk) << start.err;
  int local = 0;
  // The run directory gets 42, the number of the run that started, and not the 41 written to the
  // nodes.
  EXPECT_EQ(readNetInt("DACQ_RunNumber", 0, 1, &local), 0);
  EXPECT_EQ(local, 42);
  for (auto& n : nodes_) {
    EXPECT_EQ(n->locked([&] { return n->runNumber; }), 42) << n->name();
    EXPECT_EQ(n->locked([&] { return n->runState; }), 2) << n->name();
  }
  // Only c was in state 0; a and b were ready and must not be set up or reset again.
  EXPECT_EQ(actionsOf("setup"), std::vector<std::string>{"c"});
  EXPECT_EQ(actionsOf("reset"), std::vector<std::string>{"c"});
  EXPECT_NE(start.out.find("run 42 started on 3 nodes; start spread "), std::string::npos)
      << start.out;
  // The run number was written before any start went out.
  std::vector<std::string> all = journal_.all();
  // Takes the last put of 41 and the first start in the shared journal. With the last put ahead of
  // the first start, no node can have begun before all the numbers were written.
  size_t lastPut = 0, firstStart = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("put DACQ_RunNumber {\"value\":41}") != std::string::npos) lastPut = i;
    if (all[i].substr(2) == "start" && i < firstStart) firstStart = i;
  }
  EXPECT_LT(lastPut, firstStart);

  // The three nodes still run from the start above, so the second start has to be turned down
  // before it reaches one of them.
  CtlRun again = ctl({"cluster", file, "start"});
  EXPECT_EQ(again.rc, kCtlFailed);
  EXPECT_NE(again.err.find("a run is going there (run 42); stop the cluster first; nothing was "
                           "started"), std::string::npos) << again.err;

  CtlRun stop = ctl({"cluster", file, "stop"});
  EXPECT_EQ(stop.rc, kCtlOk) << stop.err;
  // The node file lists a, b, c, and the stops arrive one after another from the end of the list.
  EXPECT_EQ(actionsOf("stop"), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(RemoteTest, ClusterStartIsAllOrNone) {
  std::string file = makeCluster();
  struct Case {
    const char* fault;  // what node b does with the start
    const char* err;
  } cases[] = {
      {"refuse", "cluster start: b: start refused: boards missing"},
      {"hang", "cluster start: b: start http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    // Undoes the fault and the run state of the pass before, so both cases begin with three ready
    // nodes.
    for (auto& n : nodes_) n->locked([&] { n->runState = 1; n->hangOn.clear(); n->refuse.clear(); return 0; });
    journal_.clear();
    if (std::string(c.fault) == "refuse") {
      nodes_[1]->locked([&] { return nodes_[1]->refuse["start"] = {409, "boards missing"}; });
    } else {
      nodes_[1]->locked([&] { return nodes_[1]->hangOn = "start"; });
    }
    // The short time limit keeps the hanging case brief, as the start of b is answered by nobody
    // until the node ends.
    CtlRun r = ctl({"--timeout", "0.5", "cluster", file, "start"});
    EXPECT_EQ(r.rc, kCtlFailed) << c.fault;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.fault << ": " << r.err;
    // a and c started and were stopped again, in stop order.
    std::vector<std::string> stopped = actionsOf("stop");
    if (std::string(c.fault) == "refuse") {
      // b said no, so it has no run to end and gets no stop; only c and a do.
      EXPECT_EQ(stopped, (std::vector<std::string>{"c", "a"})) << r.out;
      EXPECT_NE(r.err.find("cluster start failed on b; stopped again: c, a"),
                std::string::npos) << r.err;
    } else {
      // b gave no answer: it may have started, so it is sent a stop as well.
      EXPECT_NE(r.err.find("did not answer within 0.5 s"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("stopped again: c, b, a"), std::string::npos) << r.err;
    }
    // b is left out: in the hanging case its start still waits in the handler, and its state says
    // nothing about a and c.
    for (int i : {0, 2}) EXPECT_EQ(nodes_[i]->locked([&] { return nodes_[i]->runState; }), 1);
  }
  // A node that is down before the start: nothing is started anywhere.
  journal_.clear();
  // Ends the server and leaves a null pointer in nodes_, so code after this must not loop over all
  // three.
  nodes_[2].reset();
  CtlRun down = ctl({"--timeout", "1", "cluster", file, "start"});
  EXPECT_EQ(down.rc, kCtlFailed);
  EXPECT_NE(down.err.find("cluster start: c: cannot connect"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("nothing was started"), std::string::npos);
  // a and b are up and ready, so an empty list shows that all nodes are checked before the first
  // start is sent.
  EXPECT_TRUE(actionsOf("start").empty());
}

TEST_F(RemoteTest, ClusterStatusRowsAndExitCode) {
  std::string file = makeCluster();
  CtlRun fine = ctl({"cluster", file, "status"});
  EXPECT_EQ(fine.rc, kCtlOk) << fine.out << fine.err;
  // A heading and one row for each of the three nodes.
  EXPECT_EQ(splitLines(fine.out).size(), 4u) << fine.out;
  EXPECT_NE(fine.out.find("a                yes      ready    no"), std::string::npos) << fine.out;
  EXPECT_NE(fine.out.find("1234     2.500  none"), std::string::npos) << fine.out;

  nodes_[1]->locked([&] { return nodes_[1]->alerts = json::array({{{"level", "warning"}, {"text", "slow"}}}); });
  EXPECT_EQ(ctl({"cluster", file, "status"}).rc, kCtlOk);  // a warning is shown, not an alarm
  nodes_[1]->locked([&] { return nodes_[1]->alerts = json::array({{{"level", "error"}, {"text", "blocks lost"}}}); });
  CtlRun alarmed = ctl({"cluster", file, "status"});
  EXPECT_EQ(alarmed.rc, kCtlFailed);
  EXPECT_NE(alarmed.out.find("error: blocks lost"), std::string::npos) << alarmed.out;
  // Each fault is taken away before the next is set, so every failing exit code below has a single
  // cause.
  nodes_[1]->locked([&] { return nodes_[1]->alerts = json::array(); });
  nodes_[0]->locked([&] { return nodes_[0]->running = false; });
  EXPECT_EQ(ctl({"cluster", file, "status"}).rc, kCtlFailed);
  nodes_[0]->locked([&] { return nodes_[0]->running = true; });
  nodes_[2].reset();
  CtlRun down = ctl({"--timeout", "1", "cluster", file, "status"});
  EXPECT_EQ(down.rc, kCtlFailed);
  EXPECT_NE(down.out.find("c                DOWN: cannot connect"), std::string::npos) << down.out;
}

TEST_F(RemoteTest, ClusterSettingsLoadRollsBackWhenANodeRefuses) {
  std::string file = makeCluster();
  using Settings = std::map<std::string, int>;
  // Each node gets a different setting, so the checks below tell a node's own settings from those
  // of another.
  nodes_[0]->locked([&] { return nodes_[0]->settings = Settings{{"A", 1}}; });
  nodes_[1]->locked([&] { return nodes_[1]->settings = Settings{{"B", 1}}; });
  nodes_[2]->locked([&] { return nodes_[2]->settings = Settings{{"C", 1}}; });
  // c is last in the file, so a and b have taken the new settings by the time it refuses and have
  // something to roll back.
  nodes_[2]->locked([&] { return nodes_[2]->refuseSettings = true; });
  write(home_ + "/new.settings", "DACQ_StatsTime = 9\n");
  CtlRun r = ctl({"cluster", file, "settings", "load", home_ + "/new.settings"});
  // The code is that of a refused file, as with a single node, even though the rollback succeeded.
  EXPECT_EQ(r.rc, kCtlUsage);
  EXPECT_NE(r.err.find("c refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 2: DACQ_Bogus is not a setting"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rolled back on a, b"), std::string::npos) << r.err;
  EXPECT_EQ(nodes_[0]->locked([&] { return nodes_[0]->settings; }), (Settings{{"A", 1}}));
  EXPECT_EQ(nodes_[1]->locked([&] { return nodes_[1]->settings; }), (Settings{{"B", 1}}));

  // With the refusal lifted the same file goes through, so the earlier failure came from c alone
  // and left nothing that blocks a new load.
  nodes_[2]->locked([&] { return nodes_[2]->refuseSettings = false; });
  EXPECT_EQ(ctl({"cluster", file, "settings", "load", home_ + "/new.settings"}).rc, kCtlOk);
  for (auto& n : nodes_) EXPECT_EQ(n->locked([&] { return n->settings; }), (Settings{{"DACQ_StatsTime", 9}}));
}

TEST_F(RemoteTest, ClusterPauseAndResumeOnlyTheNodesNotYetSo) {
  std::string file = makeCluster();
  nodes_[1]->locked([&] { return nodes_[1]->paused = true; });
  EXPECT_EQ(ctl({"cluster", file, "pause"}).rc, kCtlOk);
  // The pauses go out from the end of the list, as stops do. A pause sent to b would have toggled
  // it back to running, which the loop below would catch.
  EXPECT_EQ(actionsOf("pause"), (std::vector<std::string>{"c", "a"}));  // b stays paused
  for (auto& n : nodes_) EXPECT_TRUE(n->locked([&] { return n->paused; })) << n->name();
  EXPECT_EQ(ctl({"cluster", file, "resume"}).rc, kCtlOk);
  // All three are paused by now, so each gets a resume, this time in the order of the file.
  EXPECT_EQ(actionsOf("resume"), (std::vector<std::string>{"a", "b", "c"}));
  // A settings save is not offered for a cluster, and like an unknown word it is a usage error.
  CtlRun usage = ctl({"cluster", file, "settings", "save", "x"});
  EXPECT_EQ(usage.rc, kCtlUsage);
  EXPECT_EQ(ctl({"cluster", file, "dance"}).rc, kCtlUsage);
}

}  // namespace
