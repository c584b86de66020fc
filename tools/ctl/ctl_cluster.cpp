// tools/ctl/ctl_cluster.cpp: zivida-ctl cluster FILE COMMAND: several
// zivida-dacq, one per computer, run as one system through the HTTP control
// of each computer's serve --control.
//
// The node file's order is the start order; stop, pause and terminate go in
// the reverse order (a trigger node listed last starts last and stops
// first, so that no node records data the trigger did not see). Requests
// that need no order go to every node at once, one thread per node; each
// node's answer is bounded by --timeout.
//
// A start is all or none: every node is checked and, unless ready, set up
// and reset; one run number, the next after the highest any node holds, is
// written to every node; then one thread per node, each already connected,
// is released at once to send the start. When a node refuses, fails or
// does not answer, the nodes that started are stopped again.
#include <latch>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_remote.h"

namespace ctl_internal {

/* ------------------------------------------------------------------------ */
/* The node file                                                             */
/* ------------------------------------------------------------------------ */

std::string parseNodeFile(const std::string& text, const std::string& dir,
                          std::vector<ClusterNode>* nodes) {
  nodes->clear();
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) continue;
    if (words.size() != 3) {
      return where + "a node is NAME URL TOKEN-FILE, not " + std::to_string(words.size()) +
             " words";
    }
    ClusterNode node;
    node.name = words[0];
    bool nameGood = !node.name.empty() && node.name.size() <= 32;
    for (unsigned char c : node.name) {
      nameGood = nameGood && (isalnum(c) || c == '_' || c == '-' || c == '.');
    }
    if (!nameGood) {
      return where + "the node name '" + escapeText(node.name.c_str()) +
             "' is not 1 to 32 of A-Z, a-z, 0-9, '_', '-', '.'";
    }
    for (const ClusterNode& other : *nodes) {
      if (other.name == node.name) return where + "node " + node.name + " is listed twice";
    }
    std::string why = parseEndpointUrl(words[1], &node.endpoint);
    if (!why.empty()) return where + why;
    node.tokenFile = words[2][0] == '/' ? words[2] : dir + "/" + words[2];
    why = readTokenFile(node.tokenFile, &node.endpoint.token);
    if (!why.empty()) return where + why;
    nodes->push_back(std::move(node));
  }
  if (nodes->empty()) return "no node is listed";
  return "";
}

namespace {

/* ------------------------------------------------------------------------ */
/* Running over the nodes                                                    */
/* ------------------------------------------------------------------------ */

struct Node {
  const ClusterNode* config;
  std::unique_ptr<NodeClient> client;
  NodeStatus status;
};

using Clock = std::chrono::steady_clock;

// Runs work(node) for every node at once, one thread per node.
void forAll(std::vector<Node>* nodes, const std::function<void(Node&)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(nodes->size());
  for (Node& n : *nodes) threads.emplace_back([&work, &n] { work(n); });
  for (std::thread& t : threads) t.join();
}

void readStatus(std::vector<Node>* nodes) {
  forAll(nodes, [](Node& n) { n.status = parseNodeStatus(n.client->request("GET", "/api/status")); });
}

// The nodes in stop order: the reverse of the file's.
std::vector<Node*> stopOrder(std::vector<Node>* nodes) {
  std::vector<Node*> order;
  for (auto it = nodes->rbegin(); it != nodes->rend(); ++it) order.push_back(&*it);
  return order;
}

std::string names(const std::vector<const Node*>& list) {
  std::string out;
  for (const Node* n : list) out += (out.empty() ? "" : ", ") + n->config->name;
  return out.empty() ? "none" : out;
}

// The reason an action did not succeed, for a message.
std::string reason(const ActionAnswer& a) {
  if (a.status == 0) return a.message;
  std::string text = a.message.empty() ? "failed" : a.message;
  switch (a.status) {
    case 409: return "refused: " + text;
    case 422: return "bad parameter: " + text;
    case 503: return "no zivida-dacq runs there";
    case 504: return "zivida-dacq did not answer in time: " + text;
    case 401:
    case 403: return "the token was refused (HTTP " + std::to_string(a.status) + ")";
    default: return text + " (HTTP " + std::to_string(a.status) + ")";
  }
}

// Sends one action to the nodes in order, one after the other; prints a line
// per node. Returns true when every node did it.
bool inOrder(const std::vector<Node*>& order, const char* action, const char* done,
             const std::function<bool(const Node&)>& wanted = nullptr) {
  bool all = true;
  for (Node* n : order) {
    if (wanted && !wanted(*n)) {
      printf("%-16s skipped\n", n->config->name.c_str());
      continue;
    }
    ActionAnswer a = remoteAction(n->client.get(), action, "");
    if (actionExitCode(a) == kCtlOk) {
      printf("%-16s %s\n", n->config->name.c_str(), done);
    } else {
      all = false;
      printf("%-16s FAILED: %s\n", n->config->name.c_str(), reason(a).c_str());
    }
  }
  fflush(stdout);
  return all;
}

// An int NetVar of the node: "" and *value, or why not. A NetVar the store
// does not hold yet reads as 0 (a run number never set).
std::string readVarInt(NodeClient* client, const char* name, int64_t* value) {
  Reply r = client->request("GET", std::string("/api/vars/") + name);
  if (r.status == 404) {
    *value = 0;
    return "";
  }
  if (r.status == 0) return r.failure;
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.contains("value") || !j["value"].is_number_integer()) {
    return std::string("cannot read ") + name + " (HTTP " + std::to_string(r.status) + ")";
  }
  *value = j["value"].get<int64_t>();
  return "";
}

/* ------------------------------------------------------------------------ */
/* The commands                                                              */
/* ------------------------------------------------------------------------ */

const char* stateWord(int state) {
  switch (state) {
    case 0: return "started";
    case 1: return "ready";
    case 2: return "going";
  }
  return "-";
}

int clusterStatus(std::vector<Node>* nodes) {
  readStatus(nodes);
  bool bad = false;
  printf("%-16s %-8s %-8s %-6s %10s %12s %9s  %s\n", "NODE", "RUNNING", "STATE", "PAUSED", "RUN",
         "EVENTS/S", "MB/S", "ALERTS");
  for (const Node& n : *nodes) {
    const NodeStatus& s = n.status;
    if (!s.reached) {
      bad = true;
      printf("%-16s DOWN: %s\n", n.config->name.c_str(), s.failure.c_str());
      continue;
    }
    std::string alerts;
    for (const auto& a : s.alerts) {
      if (a.first == "error") bad = true;
      alerts += (alerts.empty() ? "" : "; ") + a.first + ": " + a.second;
    }
    if (!s.running) bad = true;
    std::string run = s.runNumber >= 0 ? std::to_string(s.runNumber) : "-";
    printf("%-16s %-8s %-8s %-6s %10s %12.0f %9.3f  %s\n", n.config->name.c_str(),
           s.running ? "yes" : "NO", stateWord(s.runState), s.paused ? "yes" : "no", run.c_str(),
           s.hitsPerSecond, s.bytesPerSecond / 1e6, alerts.empty() ? "none" : alerts.c_str());
  }
  return bad ? kCtlFailed : kCtlOk;
}

// Stops the nodes of started (in stop order); prints what it did and
// returns the nodes that stopped.
std::vector<const Node*> stopAgain(std::vector<Node>* nodes, const std::vector<const Node*>& started) {
  std::vector<const Node*> stopped;
  for (Node* n : stopOrder(nodes)) {
    if (std::find(started.begin(), started.end(), n) == started.end()) continue;
    ActionAnswer a = remoteAction(n->client.get(), "stop", "");
    if (actionExitCode(a) == kCtlOk) {
      printf("%-16s stopped again\n", n->config->name.c_str());
      stopped.push_back(n);
    } else {
      error("cluster start: %s could not be stopped again: %s", n->config->name.c_str(),
            reason(a).c_str());
    }
  }
  fflush(stdout);
  return stopped;
}

int clusterStart(const Context& ctx, std::vector<Node>* nodes) {
  // Phase 1: every node answers, runs zivida-dacq and is not going. The
  // status is serve's reading of the last half second; the run state and
  // number are read from the store itself.
  readStatus(nodes);
  forAll(nodes, [](Node& n) {
    if (!n.status.reached) return;
    int64_t value = 0;
    std::string why = readVarInt(n.client.get(), "DACQ_State", &value);
    if (why.empty()) n.status.runState = static_cast<int>(value);
    if (why.empty()) why = readVarInt(n.client.get(), "DACQ_RunNumber", &value);
    if (why.empty()) n.status.runNumber = value;
    if (!why.empty()) {
      n.status.reached = false;
      n.status.failure = why;
    }
  });
  for (const Node& n : *nodes) {
    const NodeStatus& s = n.status;
    std::string why = !s.reached ? s.failure
                      : !s.running ? std::string("no zivida-dacq runs there")
                      : s.runState == 2
                          ? "a run is going there (run " + std::to_string(s.runNumber) +
                                "); stop the cluster first"
                          : std::string();
    if (!why.empty()) {
      error("cluster start: %s: %s; nothing was started", n.config->name.c_str(), why.c_str());
      return kCtlFailed;
    }
  }
  // Phase 2: set up and reset every node that is not ready.
  std::vector<std::string> failures(nodes->size());
  forAll(nodes, [&](Node& n) {
    if (n.status.runState == 1) return;
    for (const char* action : {"setup", "reset"}) {
      ActionAnswer a = remoteAction(n.client.get(), action, "");
      if (actionExitCode(a) != kCtlOk) {
        failures[&n - nodes->data()] = std::string(action) + " " + reason(a);
        return;
      }
    }
  });
  for (size_t i = 0; i < nodes->size(); ++i) {
    if (!failures[i].empty()) {
      error("cluster start: %s: %s; nothing was started", (*nodes)[i].config->name.c_str(),
            failures[i].c_str());
      return kCtlFailed;
    }
  }
  // Phase 3: one run number for all. Every start raises DACQ_RunNumber by
  // one, so each node is given the number before it.
  int64_t highest = 0;
  for (const Node& n : *nodes) highest = std::max(highest, n.status.runNumber);
  const int64_t run = highest >= 0 && highest < INT32_MAX - 1 ? highest + 1 : 1;
  nlohmann::json before;
  before["value"] = run - 1;
  forAll(nodes, [&](Node& n) {
    Reply r = n.client->request("PUT", "/api/vars/DACQ_RunNumber", before.dump());
    if (r.status != 200) {
      failures[&n - nodes->data()] =
          "cannot set DACQ_RunNumber: " + (r.status == 0 ? r.failure : "HTTP " + std::to_string(r.status));
    }
  });
  for (size_t i = 0; i < nodes->size(); ++i) {
    if (!failures[i].empty()) {
      error("cluster start: %s: %s; nothing was started", (*nodes)[i].config->name.c_str(),
            failures[i].c_str());
      return kCtlFailed;
    }
  }
  // The recorder of this computer (zivida-tsrecv --record DIR --home HOME)
  // names the run's file by the number in its run directory.
  if (ctx.homeGiven) {
    if (netvarOpen() != 0 || assignNetInt("DACQ_RunNumber", 0, 1, static_cast<int32_t>(run)) != 0) {
      error("cluster start: cannot store run number %lld in %s; nothing was started",
            static_cast<long long>(run), homeText());
      return kCtlFailed;
    }
  }
  // Phase 4: the starts, released together. Each node's connection is the
  // one kept open since phase 3, so the release costs no connect.
  std::vector<ActionAnswer> answers(nodes->size());
  std::vector<Clock::time_point> sent(nodes->size()), done(nodes->size());
  std::latch release(static_cast<ptrdiff_t>(nodes->size()));
  forAll(nodes, [&](Node& n) {
    size_t i = &n - nodes->data();
    release.arrive_and_wait();
    sent[i] = Clock::now();
    answers[i] = remoteAction(n.client.get(), "start", "");
    done[i] = Clock::now();
  });
  std::vector<const Node*> started, failed;
  for (size_t i = 0; i < nodes->size(); ++i) {
    (actionExitCode(answers[i]) == kCtlOk ? started : failed).push_back(&(*nodes)[i]);
  }
  if (!failed.empty()) {
    for (const Node* n : failed) {
      size_t i = n - nodes->data();
      error("cluster start: %s: start %s", n->config->name.c_str(), reason(answers[i]).c_str());
    }
    // A node that gave no answer may have started: it is stopped too.
    std::vector<const Node*> toStop = started;
    for (const Node* n : failed) {
      if (answers[n - nodes->data()].status == 0) toStop.push_back(n);
    }
    std::vector<const Node*> stopped = stopAgain(nodes, toStop);
    error("cluster start failed on %s; stopped again: %s", names(failed).c_str(),
          names(stopped).c_str());
    return kCtlFailed;
  }
  // Every node carries the shared number now (a run control that raced
  // this start would have moved one).
  std::vector<std::string> numbers(nodes->size());
  forAll(nodes, [&](Node& n) {
    int64_t value = 0;
    std::string why = readVarInt(n.client.get(), "DACQ_RunNumber", &value);
    numbers[&n - nodes->data()] = why.empty() ? std::to_string(value) : "? (" + why + ")";
  });
  std::vector<const Node*> wrong;
  for (size_t i = 0; i < nodes->size(); ++i) {
    if (numbers[i] != std::to_string(run)) {
      error("cluster start: %s runs number %s, not %lld", (*nodes)[i].config->name.c_str(),
            numbers[i].c_str(), static_cast<long long>(run));
      wrong.push_back(&(*nodes)[i]);
    }
  }
  if (!wrong.empty()) {
    std::vector<const Node*> stopped = stopAgain(nodes, started);
    error("cluster start: the run numbers differ; stopped again: %s", names(stopped).c_str());
    return kCtlFailed;
  }
  auto [firstSent, lastSent] = std::minmax_element(sent.begin(), sent.end());
  auto [firstDone, lastDone] = std::minmax_element(done.begin(), done.end());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (size_t i = 0; i < nodes->size(); ++i) {
    printf("%-16s started run %lld at +%.3f ms (sent at +%.3f ms)\n",
           (*nodes)[i].config->name.c_str(), static_cast<long long>(run),
           ms(done[i] - *firstSent), ms(sent[i] - *firstSent));
  }
  printf("run %lld started on %zu nodes; start spread %.3f ms (the answers), sent within %.3f ms\n",
         static_cast<long long>(run), nodes->size(), ms(*lastDone - *firstDone),
         ms(*lastSent - *firstSent));
  return kCtlOk;
}

// settings load FILE on every node, all or none: each node's settings are
// read first; when a node refuses the file, the nodes already loaded get
// their own settings back.
int clusterSettingsLoad(std::vector<Node>* nodes, const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    error("cluster settings load: cannot read %s: %s", path.c_str(), strerror(errno));
    return kCtlUsage;
  }
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kReplyMaxBytes) text.append(buf, n);
  fclose(f);
  std::vector<std::string> saved(nodes->size()), failures(nodes->size());
  forAll(nodes, [&](Node& node) {
    size_t i = &node - nodes->data();
    Reply r = node.client->request("GET", "/api/settings");
    int count = 0;
    if (r.status != 200) {
      failures[i] = r.status == 0 ? r.failure : "HTTP " + std::to_string(r.status);
    } else if (std::string why = settingsFileText(r, node.config->name, &saved[i], &count);
               !why.empty()) {
      failures[i] = why;
    }
  });
  for (size_t i = 0; i < nodes->size(); ++i) {
    if (!failures[i].empty()) {
      error("cluster settings load: %s: cannot read its settings: %s; nothing was changed",
            (*nodes)[i].config->name.c_str(), failures[i].c_str());
      return kCtlFailed;
    }
  }
  std::vector<const Node*> loaded;
  for (Node& node : *nodes) {
    Reply r = node.client->request("PUT", "/api/settings", text, "text/plain; charset=utf-8");
    if (r.status == 200) {
      loaded.push_back(&node);
      printf("%-16s loaded %s\n", node.config->name.c_str(), path.c_str());
      continue;
    }
    ActionAnswer a = parseActionReply(r);
    error("cluster settings load: %s refused %s: %s", node.config->name.c_str(), path.c_str(),
          r.status == 0 ? r.failure.c_str() : a.message.c_str());
    std::vector<const Node*> restored;
    for (const Node* back : loaded) {
      Reply undo = back->client->request("PUT", "/api/settings", saved[back - nodes->data()],
                                         "text/plain; charset=utf-8");
      if (undo.status == 200) {
        restored.push_back(back);
      } else {
        error("cluster settings load: %s: its settings could not be put back: %s",
              back->config->name.c_str(),
              undo.status == 0 ? undo.failure.c_str() : ("HTTP " + std::to_string(undo.status)).c_str());
      }
    }
    error("cluster settings load: rolled back on %s", names(restored).c_str());
    return r.status == 400 || r.status == 422 ? kCtlUsage : kCtlFailed;
  }
  return kCtlOk;
}

}  // namespace

int cmdCluster(const Context& ctx, const Command& cmd, const Args& args) {
  const std::string& file = args[0];
  const std::string& command = args[1];
  std::string text;
  FILE* f = fopen(file.c_str(), "re");
  if (f == nullptr) return usageError(&cmd, "cannot read the node file %s: %s", file.c_str(), strerror(errno));
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= (1u << 20)) text.append(buf, n);
  fclose(f);
  if (text.size() > (1u << 20)) return usageError(&cmd, "the node file %s is too large", file.c_str());
  std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
  if (dir.empty()) dir = "/";
  std::vector<ClusterNode> config;
  std::string why = parseNodeFile(text, dir, &config);
  if (!why.empty()) return usageError(&cmd, "%s: %s", file.c_str(), why.c_str());

  const bool settings = command == "settings";
  if (settings ? args.size() != 4 || args[2] != "load" : args.size() != 2) {
    return usageError(&cmd, settings ? "cluster FILE settings load SETTINGS-FILE"
                                     : "'%s' takes no arguments here", command.c_str());
  }
  std::vector<Node> nodes;
  nodes.reserve(config.size());
  for (const ClusterNode& c : config) {
    nodes.push_back({&c, std::make_unique<NodeClient>(c.endpoint, ctx.timeoutS), {}});
  }
  if (command == "status") return clusterStatus(&nodes);
  if (command == "start") return clusterStart(ctx, &nodes);
  if (settings) return clusterSettingsLoad(&nodes, args[3]);
  if (command == "stop") return inOrder(stopOrder(&nodes), "stop", "stopped") ? kCtlOk : kCtlFailed;
  if (command == "terminate") {
    return inOrder(stopOrder(&nodes), "terminate", "terminated") ? kCtlOk : kCtlFailed;
  }
  if (command == "pause" || command == "resume") {
    const bool pause = command == "pause";
    readStatus(&nodes);
    std::vector<Node*> order = stopOrder(&nodes);
    if (!pause) std::reverse(order.begin(), order.end());
    // "pause" of one node toggles: a node already in the wanted state is left.
    return inOrder(order, pause ? "pause" : "resume", pause ? "paused" : "resumed",
                   [pause](const Node& node) {
                     return !node.status.reached || node.status.paused != pause;
                   })
               ? kCtlOk
               : kCtlFailed;
  }
  return usageError(&cmd, "unknown cluster command '%s'", command.c_str());
}

}  // namespace ctl_internal
