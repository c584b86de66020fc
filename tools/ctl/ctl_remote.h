// tools/ctl/ctl_remote.h: zivida-ctl against zivida-dacq on other computers:
// one node through the HTTP control of its "serve --control" (--url), and a
// cluster of nodes listed in a node file (the "cluster" command). Not an
// interface: only tools/ctl/ and its tests include it.
//
// Every request is bounded by the command's --timeout as a whole (connect,
// send and answer), so a node that is unreachable, stopped or trickling is
// reported and never waited for longer. The token is sent only in the
// Authorization header; no message prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {

/* ------------------------------------------------------------------------ */
/* One node                                                                  */
/* ------------------------------------------------------------------------ */

// Where a serve --control listens and the token it wants.
struct Endpoint {
  std::string url;    // as given, for messages ("http://HOST:PORT")
  std::string host;   // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;
  std::string token;  // never printed
};

// Parses "http://HOST:PORT" (a trailing "/" allowed; no path, query, user
// or other scheme). Returns "" or why the URL is refused.
std::string parseEndpointUrl(const std::string& url, Endpoint* endpoint);

// Reads a token file: at most 4096 bytes, surrounding white space dropped,
// then 1 or more printable ASCII characters without blanks. Returns "" or
// why the file is refused (the text never holds the token).
std::string readTokenFile(const std::string& path, std::string* token);

// What a request brought back: status 0 when no answer came (failure says
// why: refused, unreachable, no answer within the time-out).
struct Reply {
  int status = 0;
  std::string body;
  std::string failure;
};

// The most a reply's body may hold; a longer one is a failure.
constexpr size_t kReplyMaxBytes = 8u << 20;

// One connection to a node, kept open between requests (so a cluster start
// can connect before its release). Not shared between threads.
class NodeClient {
 public:
  NodeClient(const Endpoint& endpoint, double timeoutS);
  ~NodeClient();
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;
  // method GET, POST or PUT on path; the body is sent with contentType.
  Reply request(const char* method, const std::string& path, const std::string& body = "",
                const char* contentType = "application/json");

 private:
  struct Impl;
  Impl* impl_;
};

// The answer to an action, from its HTTP reply.
struct ActionAnswer {
  bool answered = false;  // the server answered with the action contract's JSON
  int status = 0;         // HTTP status (0: no answer)
  bool ok = false;
  int result = 0;         // ActionResult code
  std::string message;    // the outcome sentence, or why no answer came
  std::string answer;     // what an action that answers in EXEC_Parameter answered
};
ActionAnswer parseActionReply(const Reply& reply);

// The exit code of zivida-ctl for an action's answer (same as the local
// commands: 0 done, 1 refused/failed/no answer, 2 unknown or bad parameter,
// 3 no zivida-dacq there).
int actionExitCode(const ActionAnswer& answer);

// POST /api/actions/NAME with body json ("" for none).
ActionAnswer remoteAction(NodeClient* client, const std::string& name, const std::string& json);

// The parts of GET /api/status a cluster needs.
struct NodeStatus {
  bool reached = false;       // a 200 answer with a JSON object
  std::string failure;        // why not
  bool running = false;       // zivida-dacq runs there
  int runState = -1;          // DACQ_State, -1 when not set
  bool paused = false;
  int64_t runNumber = -1;     // -1 when not set
  double hitsPerSecond = 0;   // rate of the passes with output
  double bytesPerSecond = 0;
  std::vector<std::pair<std::string, std::string>> alerts;  // {level, text}
};
NodeStatus parseNodeStatus(const Reply& reply);

// The settings of GET /api/settings as a settings file (the layout of
// "settings save": a comment per setting, NAME = VALUE, unset ones as
// comments). Returns "" or why the answer is not a list of settings;
// *count gets the settings written.
std::string settingsFileText(const Reply& reply, const std::string& from, std::string* text,
                             int* count);

// zivida-ctl --url URL COMMAND ...: the command against that node.
int remoteCommand(const Context& ctx, const Command& cmd, const Args& args);
// zivida-ctl --url URL status [--json]: the node's status, exit 1 when no
// zivida-dacq runs there or it has an error alert.
int remoteStatus(const Context& ctx);

/* ------------------------------------------------------------------------ */
/* A cluster                                                                 */
/* ------------------------------------------------------------------------ */

struct ClusterNode {
  std::string name;
  Endpoint endpoint;
  std::string tokenFile;  // as resolved (relative to the node file)
};

// Parses a node file's text: one node a line, "NAME URL TOKEN-FILE", blank
// lines and "#" comments allowed; a relative token file is taken from dir.
// Names are 1 to 32 of [A-Za-z0-9_.-] and unique. Token files are read.
// Returns "" or the error naming the line.
std::string parseNodeFile(const std::string& text, const std::string& dir,
                          std::vector<ClusterNode>* nodes);

// zivida-ctl cluster FILE COMMAND ...
int cmdCluster(const Context& ctx, const Command& cmd, const Args& args);

}  // namespace ctl_internal
