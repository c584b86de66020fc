// tools/ctl/ctl_remote.cpp: zivida-ctl --url: the commands of zivida-ctl
// against the HTTP control of a "serve --control" on another computer, with
// the output and exit codes of the local commands.
//
// The HTTP client is the shared library's, bounded as a whole: a watchdog
// shuts the connection down at the request's deadline, so a node that
// accepts and never answers (a stopped serve) or trickles an answer costs
// at most --timeout.
#include "tools/ctl/ctl_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ctime>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "services/services.h"
#include "platform/number.h"
#include "protocol/protocol.h"
#include "tools/ctl/ctl.h"

namespace ctl_internal {

using nlohmann::json;

/* ------------------------------------------------------------------------ */
/* Endpoint and token                                                        */
/* ------------------------------------------------------------------------ */

std::string parseEndpointUrl(const std::string& url, Endpoint* endpoint) {
  static const char kScheme[] = "http://";
  if (url.compare(0, sizeof kScheme - 1, kScheme) != 0) {
    return "'" + escapeText(url.c_str()) + "' is not http://HOST:PORT";
  }
  std::string rest = url.substr(sizeof kScheme - 1);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find_first_of("/?#@ ") != std::string::npos || rest.empty()) {
    return "'" + escapeText(url.c_str()) + "' is not http://HOST:PORT (no path, query or user)";
  }
  std::string host, port;
  // For [::1]:8080 the closing bracket is at index 4, so the host is the 3 characters after the
  // opening bracket, ::1, and the port starts at index 6. The brackets stay in endpoint->url but
  // not in endpoint->host.
  if (rest[0] == '[') {  // [IPv6]:PORT
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return "'" + escapeText(url.c_str()) + "' is not http://[ADDRESS]:PORT";
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    // The last colon divides host and port, so an unbracketed ::1:8080 gives the host ::1 and the
    // port 8080. The colon left in the host shows that it is an IPv6 address, which is refused
    // here because where it ends would be a guess.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      return "'" + escapeText(url.c_str()) + "' names no port (http://HOST:PORT)";
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return "'" + escapeText(url.c_str()) + "': an IPv6 address goes in brackets";
    }
  }
  uint64_t number = 0;
  // The test of the first character refuses a port with leading zeros, such as 080, so each port
  // has one spelling.
  if (host.empty() || !parseUnsigned(port, 1, 65535, &number) || port[0] == '0') {
    return "'" + escapeText(url.c_str()) + "' needs a host and a port of 1 to 65535";
  }
  // The loop variable is unsigned char because isalnum is undefined for negative values, which
  // bytes above 0x7f would be where char is signed. The colon is allowed for bracketed IPv6
  // addresses; the other branch has already refused it.
  for (unsigned char c : host) {
    if (!(isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':')) {
      return "'" + escapeText(url.c_str()) + "': the host holds a character not allowed there";
    }
  }
  // The outputs are set after the last check, so a refused URL leaves *endpoint as it was. The
  // token is not touched here; remoteEndpoint fills it in.
  endpoint->url = "http://" + rest;
  endpoint->host = host;
  endpoint->port = static_cast<int>(number);
  return "";
}

// Opens first and then checks the open descriptor with fstat, so the file that is checked is the
// file that is read. Each return after the open closes the descriptor first, and *token is set on
// success alone.
std::string readTokenFile(const std::string& path, std::string* token) {
  constexpr size_t kMax = 4096;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal. Both kinds of file are then refused as
  // not regular.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "cannot open the token file " + path + ": " + strerror(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "the token file " + path + " is not a regular file";
  }
  // One byte more than the limit, so that a file of exactly 4096 bytes can be told from a longer
  // one. The loop returns once have reaches 4097, so read is not called with a length of 0, which
  // would look like the end of the file.
  std::string text(kMax + 1, '\0');
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, &text[have], text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason for the failed read is kept before it.
      int e = errno;
      close(fd);
      return "cannot read the token file " + path + ": " + strerror(e);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > kMax) {
      close(fd);
      return "the token file " + path + " holds more than 4096 bytes";
    }
  }
  close(fd);
  text.resize(have);
  // Trims both ends, so the newline an editor leaves after the token does no harm. A file of
  // nothing but white space has no first character to find and counts as empty.
  size_t first = text.find_first_not_of(" \t\r\n");
  size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return "the token file " + path + " is empty";
  text = text.substr(first, last - first + 1);
  // The token goes into a header line, where a control character such as a carriage return or
  // newline inside it would break the request. 0x21 to 0x7e are accepted.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      return "the token file " + path + " holds a blank or a byte that is not printable ASCII";
    }
  }
  *token = text;
  return "";
}

/* ------------------------------------------------------------------------ */
/* Requests                                                                  */
/* ------------------------------------------------------------------------ */

struct NodeClient::Impl {
  // A copy, so the caller's Endpoint need not outlive the client. It supplies the token for each
  // request and the URL for the messages.
  Endpoint endpoint;
  double timeoutS;
  httplib::Client client;
  Impl(const Endpoint& e, double t) : endpoint(e), timeoutS(t), client(e.host, e.port) {}
};

// The library's own time-outs are a little longer than the watchdog's, so
// that a silent node is always reported by the watchdog, as a time-out.
constexpr double kLibraryCushionS = 0.5;

// Sets the library's three time-outs to the request time-out plus the cushion, split into seconds
// and microseconds: 2.25 s becomes 2.75 s, given as 2 and 750000. Each of them bounds one phase or
// one wait, not the whole request, which is why request also runs a Watchdog.
NodeClient::NodeClient(const Endpoint& endpoint, double timeoutS)
    : impl_(new Impl(endpoint, timeoutS)) {
  auto whole =
      std::chrono::microseconds(static_cast<int64_t>((timeoutS + kLibraryCushionS) * 1e6));
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(whole);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(whole - sec);
  impl_->client.set_connection_timeout(sec.count(), usec.count());
  impl_->client.set_read_timeout(sec.count(), usec.count());
  impl_->client.set_write_timeout(sec.count(), usec.count());
  impl_->client.set_keep_alive(true);
  // A redirect comes back as its own 3xx status and is reported as a failure, so the request and
  // its token are not sent on to another address.
  impl_->client.set_follow_location(false);
}

// The client owns impl_ through a plain pointer; copying is deleted in the header, so it is freed
// once.
NodeClient::~NodeClient() { delete impl_; }

namespace {

// Shuts a client's connection down at a deadline unless disarmed first.
class Watchdog {
 public:
  // Starts the thread at once. It sleeps until the deadline or until disarm sets done_. The client
  // must outlive this object, because the thread holds a plain pointer to it.
  Watchdog(httplib::Client* client, double seconds)
      : thread_([this, client, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The steady clock is used so that a change of the system time neither shortens nor
          // stretches the wait.
          auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
          // The form with a predicate ignores spurious wake-ups and also sees a done_ set before
          // the wait began, so a request that ends very quickly does not leave disarm waiting for
          // the deadline.
          if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
            fired_ = true;
            // The mutex is released before stop, so disarm can set done_ while the connection is
            // being shut down. It still waits for stop to return, through the join.
            lock.unlock();
            client->stop();
          }
        }) {}
  // Covers leaving the scope without a call to disarm, since destroying a joinable std::thread
  // ends the program. After an earlier disarm the thread is no longer joinable, and the second
  // call does nothing more.
  ~Watchdog() { disarm(); }
  // Ends the watch; true when it had fired.
  bool disarm() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    // The join makes it certain that the thread no longer touches the client when disarm returns,
    // and it is what allows fired_ to be read without the mutex.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  // These members must stay declared before thread_: members are initialised in the order of
  // declaration, and the new thread uses the mutex, the condition and the flags as soon as it
  // starts.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;   // under mutex_
  bool fired_ = false;  // under mutex_ until the join
  std::thread thread_;
};

std::string secondsText(double s) {
  char text[32];
  snprintf(text, sizeof text, "%g s", s);
  return text;
}

}  // namespace

// Sends one request under a Watchdog and turns what happened into a Reply: either an HTTP status
// with its body, whatever that status is, or status 0 with a sentence in failure. Callers test for
// status 0 before they read the body.
Reply NodeClient::request(const char* method, const std::string& path, const std::string& body,
                          const char* contentType) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.set_header("Authorization", "Bearer " + impl_->endpoint.token);
  req.set_header("Accept", "application/json");
  // A GET carries no body, so body and contentType are ignored for it.
  if (strcmp(method, "GET") != 0) {
    req.body = body;
    req.set_header("Content-Type", contentType);
  }
  std::string got;
  bool tooBig = false;
  // Collects the body piece by piece, so the limit is applied while data arrives and not after the
  // whole answer is in memory. Returning false makes the library abandon the transfer; tooBig
  // records why, because the library's error would not say it.
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (got.size() + n > kReplyMaxBytes) {
      tooBig = true;
      return false;
    }
    got.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  auto began = std::chrono::steady_clock::now();
  // Starts just before send, so the time-out covers connecting, sending and receiving together.
  Watchdog watchdog(&impl_->client, impl_->timeoutS);
  bool sent = impl_->client.send(req, res, err);
  // Disarmed before the client is used again, so that a late stop cannot cut the next request on
  // the kept connection.
  bool fired = watchdog.disarm();
  // A connect in progress is not cut by the watchdog; the library's own
  // time-out ends it a little later.
  if (!sent) {
    // The elapsed time decides as well. With a time-out of 5 s, a connect that the library gives
    // up after 5.5 s counts as no answer within 5 s, while a connection refused after 10 ms keeps
    // its own message.
    fired = fired || std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
                             .count() >= impl_->timeoutS;
  }
  Reply reply;
  // A request that was sent but whose watchdog fired is still reported as a time-out, since the
  // deadline had passed by then.
  if (sent && !fired && !tooBig) {
    reply.status = res.status;
    reply.body = std::move(got);
    return reply;
  }
  const std::string where = impl_->endpoint.url;
  // The size is tested first, because an abandoned transfer also makes send fail and would
  // otherwise be reported as a failed connection.
  if (tooBig) {
    reply.failure = where + " sent an answer of more than 8 MB; not taken";
  } else if (fired || err == httplib::Error::ConnectionTimeout) {
    reply.failure = where + " did not answer within " + secondsText(impl_->timeoutS);
  } else if (err == httplib::Error::Connection) {
    reply.failure = "cannot connect to " + where + " (refused or unreachable)";
  } else {
    reply.failure = where + ": the connection failed (" + httplib::to_string(err) + ")";
  }
  // A connection cut in the middle is not used again.
  impl_->client.stop();
  return reply;
}

/* ------------------------------------------------------------------------ */
/* Answers                                                                   */
/* ------------------------------------------------------------------------ */

namespace {

// Parses without exceptions: malformed text gives a discarded value, which is not an object, so
// the result is null, as it is for an array or a bare number. Looking up a key in null finds
// nothing, so callers may search the result without testing it first.
json parseObject(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() ? j : json();
}

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart from a text that is empty.
std::string stringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The server's own words for a failure that is not an action's answer.
std::string errorText(const Reply& reply) {
  // Tries error, then message, then falls back on the status number, so the text is not empty even
  // when the body is an HTML page from a proxy. The cut to 400 bytes comes before the escaping, so
  // it cannot split an escape.
  json j = parseObject(reply.body);
  std::string text = stringField(j, "error");
  if (text.empty()) text = stringField(j, "message");
  if (text.empty()) text = "HTTP status " + std::to_string(reply.status);
  return escapeText(text.substr(0, 400).c_str(), false);
}

}  // namespace

// An answer counts as an action's when it holds a boolean ok and an integer result, whatever the
// HTTP status; a refused action can therefore bring its own message and result. Anything else
// leaves answered false and takes its message from errorText.
ActionAnswer parseActionReply(const Reply& reply) {
  ActionAnswer a;
  a.status = reply.status;
  if (reply.status == 0) {
    a.message = reply.failure;
    return a;
  }
  json j = parseObject(reply.body);
  auto ok = j.find("ok");
  auto result = j.find("result");
  if (ok != j.end() && ok->is_boolean() && result != j.end() && result->is_number_integer()) {
    a.answered = true;
    a.ok = ok->get<bool>();
    int64_t code = result->get<int64_t>();
    // The range is checked before narrowing, because a value such as 4294967296 would otherwise
    // become 0 in an int.
    a.result = code >= INT32_MIN && code <= INT32_MAX ? static_cast<int>(code) : kResultUndefined;
    a.message = escapeText(stringField(j, "message").substr(0, 400).c_str(), false);
    a.answer = escapeText(stringField(j, "answer").substr(0, kNetStringSize).c_str(), false);
    // An answer that says ok under a failure status (or the reverse) is not trusted.
    if (a.ok != (reply.status == 200)) a.ok = false;
  } else {
    a.message = errorText(reply);
  }
  return a;
}

// Status 200 alone is not enough: a 200 whose body says ok false, or is not an action's answer,
// ends in the default case as failed. So do status 0, 401 and 403.
int actionExitCode(const ActionAnswer& a) {
  if (a.status == 200 && a.ok) return kCtlOk;
  switch (a.status) {
    case 404:
    case 422:
      return kCtlUsage;
    case 503:
      return kCtlNoProgram;
    default:
      return kCtlFailed;
  }
}

// The name goes into the path as it stands, without percent-encoding, so it must be a plain action
// name.
ActionAnswer remoteAction(NodeClient* client, const std::string& name, const std::string& body) {
  return parseActionReply(client->request("POST", "/api/actions/" + name, body));
}

// Reads the status field by field. Once the body is an object, reached is true, and a field that
// is missing or of the wrong type keeps its default instead of failing the whole answer.
NodeStatus parseNodeStatus(const Reply& reply) {
  NodeStatus s;
  if (reply.status == 0) {
    s.failure = reply.failure;
    return s;
  }
  if (reply.status != 200) {
    s.failure = errorText(reply);
    return s;
  }
  json j = parseObject(reply.body);
  if (j.is_null()) {
    s.failure = "the status is not a JSON object";
    return s;
  }
  s.reached = true;
  auto boolean = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  auto integer = [&](const char* key, int64_t none) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : none;
  };
  s.running = boolean("running");
  int64_t state = integer("run_state", -1);
  s.runState = state >= INT32_MIN && state <= INT32_MAX ? static_cast<int>(state) : -1;
  // Accepts paused as a boolean or as a number, where any integer but 0 means paused.
  s.paused = boolean("paused") || integer("paused", 0) != 0;
  s.runNumber = integer("run_number", -1);
  auto rate = j.find("output_bytes_per_second");
  if (rate != j.end() && rate->is_number()) s.bytesPerSecond = rate->get<double>();
  auto counters = j.find("counters");
  if (counters != j.end() && counters->is_array()) {
    // The entries are matched by their index field and not by their place in the array, so the
    // server may leave counters out or reorder them. If the index occurs twice, the last rate
    // counts.
    for (const json& c : *counters) {
      if (!c.is_object() || !c.contains("index") || !c["index"].is_number_integer()) continue;
      if (c["index"].get<int64_t>() == kStatPassOutput && c.contains("rate") &&
          c["rate"].is_number()) {
        s.hitsPerSecond = c["rate"].get<double>();
      }
    }
  }
  auto alerts = j.find("alerts");
  if (alerts != j.end() && alerts->is_array()) {
    for (const json& a : *alerts) {
      if (!a.is_object()) continue;
      std::string level = stringField(a, "level"), text = stringField(a, "text");
      // Level and text are cut to 16 and 200 bytes, so one alert cannot flood the terminal.
      // remoteStatusOrStats later compares the level with the word error.
      s.alerts.push_back({escapeText(level.substr(0, 16).c_str(), false),
                          escapeText(text.substr(0, 200).c_str(), false)});
    }
  }
  return s;
}

// Builds the whole file in memory and hands it over at the end, so one bad row refuses the answer
// and *text stays unchanged. *count may already have been raised by then and means something only
// after an empty return.
std::string settingsFileText(const Reply& reply, const std::string& from, std::string* text,
                             int* count) {
  json j = parseObject(reply.body);
  auto list = j.find("settings");
  if (list == j.end() || !list->is_array()) return "the answer holds no list of settings";
  // The time is written in UTC, as the Z at its end says, so files saved from nodes in different
  // time zones can be compared.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out = "# zivida-dacq settings of " + from + ", saved " + when + " by zivida-ctl " +
                    ZIVIDA_VERSION + ".\n";
  out += "# One NAME = VALUE a line; strings in double quotes (escapes \\\\ \\\" \\n \\t \\xHH).\n";
  out += "# A setting written as a comment was not set. Load with: zivida-ctl settings load FILE\n";
  *count = 0;
  for (const json& row : *list) {
    std::string name = row.is_object() ? stringField(row, "name") : std::string();
    // A name the server sends goes into the file as a NAME only when it is one.
    bool good = !name.empty() && name.size() <= static_cast<size_t>(kNetNameMax);
    // A name holding a newline or an equals sign would otherwise add lines of its own to the file,
    // which a later load would read as settings.
    for (unsigned char c : name) good = good && (isalnum(c) || c == '_');
    if (!good) return "the answer names a setting that is not a NetVar name";
    std::string what = escapeText(stringField(row, "description").substr(0, 200).c_str(), false);
    out += "\n# " + what + "\n";
    auto value = row.find("value");
    if (value == row.end() || value->is_null()) {
      // An unset setting is written as a comment, with an empty text or 0 as a pattern to fill in.
      // It is not counted: three rows of which one has a null value give a count of 2.
      out += "# " + name + (stringField(row, "kind") == "string" ? " = \"\"" : " = 0") +
             "   (not set)\n";
      continue;
    }
    // Booleans, fractions, arrays and objects match neither branch and refuse the whole answer, so
    // the file is not saved with a setting silently left out.
    if (value->is_number_integer()) {
      out += name + " = " + std::to_string(value->get<int64_t>()) + "\n";
    } else if (value->is_string()) {
      out += name + " = \"" + escapeText(value->get<std::string>().c_str()) + "\"\n";
    } else {
      return "the value of " + name + " is neither a number nor a text";
    }
    ++*count;
  }
  *text = std::move(out);
  return "";
}

/* ------------------------------------------------------------------------ */
/* zivida-ctl --url URL COMMAND                                              */
/* ------------------------------------------------------------------------ */

namespace {

const char* const kNullText = "null";

// Prints an action's answer the way the local command does; the exit code.
int reportAction(const std::string& name, const ActionAnswer& a) {
  int code = actionExitCode(a);
  // An action without an answer text prints nothing on success; the exit code alone tells the
  // outcome.
  if (code == kCtlOk) {
    if (!a.answer.empty()) printf("%s\n", a.answer.c_str());
    return code;
  }
  if (a.status == 0) {
    // Printed without the action's name, because the failure sentence from request already names
    // the node.
    error("%s", a.message.c_str());
  } else if (a.status == 401 || a.status == 403) {
    error("%s: the token was refused (HTTP %d): %s", name.c_str(), a.status, a.message.c_str());
  } else if (a.status == 404) {
    error("%s: not an action of that node: %s", name.c_str(), a.message.c_str());
  } else {
    error("%s: %s", name.c_str(), a.message.empty() ? "failed" : a.message.c_str());
  }
  return code;
}

// A reply to a read or write that is not an action: 0, or the exit code after
// the error.
int checkReply(const std::string& what, const Reply& reply) {
  if (reply.status == 200) return kCtlOk;
  if (reply.status == 0) {
    error("%s", reply.failure.c_str());
    return kCtlFailed;
  }
  if (reply.status == 401 || reply.status == 403) {
    error("%s: the token was refused (HTTP %d)", what.c_str(), reply.status);
    return kCtlFailed;
  }
  error("%s: %s", what.c_str(), errorText(reply).c_str());
  // Unlike for actions, 404 is not a usage error here but falls under failed. remoteGet deals with
  // 404 before it calls this function, to give a clearer message.
  return reply.status == 400 || reply.status == 422 ? kCtlUsage
         : reply.status == 503                      ? kCtlNoProgram
                                                    : kCtlFailed;
}

// The JSON body of a named action's argument.
bool actionBody(const Command& cmd, const Args& args, std::string* body) {
  // The argument's kind chooses the key under which it is sent: parameter, name or file. args[0]
  // is read for every kind but None, so the number of arguments must have been checked before.
  json j = json::object();
  switch (cmd.arg) {
    case ArgUse::None:
      break;
    case ArgUse::Text:
    case ArgUse::OnOff:
      j["parameter"] = args[0];
      break;
    case ArgUse::SpecName:
      j["name"] = args[0];
      break;
    case ArgUse::File:
    case ArgUse::RawFile:
      // The file is the node's: a relative path would name a file of the
      // node's working directory, not the one the user sees here.
      if (args[0].empty() || args[0][0] != '/') {
        usageError(&cmd, "with --url, FILE is a path on that computer and must be absolute");
        return false;
      }
      j["file"] = args[0];
      break;
  }
  *body = cmd.arg == ArgUse::None ? std::string() : j.dump();
  return true;
}

// get NAME / NAME[I] (--json).
int remoteGet(const Context& ctx, NodeClient* client, const Command& cmd, const Args& args) {
  std::string name;
  // Stays -1 when the argument is a plain NAME; 0 or more means that one element, NAME[I], was
  // asked for.
  int index = -1;
  if (!parseNameIndex(&cmd, args[0], &name, &index)) return kCtlUsage;
  Reply reply = client->request("GET", "/api/vars/" + name);
  // Handled ahead of checkReply so that the message can say which variable the node lacks.
  if (reply.status == 404) {
    error("no NetVar %s on %s", name.c_str(), ctx.url.c_str());
    return kCtlFailed;
  }
  if (int rc = checkReply("get " + name, reply); rc != kCtlOk) return rc;
  json j = parseObject(reply.body);
  std::string kind = stringField(j, "kind");
  auto value = j.find("value");
  if (value == j.end()) {
    error("get %s: the answer holds no value", name.c_str());
    return kCtlFailed;
  }
  if (index >= 0) {
    // The whole variable is fetched and the element picked out here. The size is tested before the
    // subscript, since reading past the end of a const array is undefined; an index beyond the end
    // therefore gets the same error as a variable that is not an array.
    if (!value->is_array() || value->size() <= static_cast<size_t>(index) ||
        !(*value)[index].is_number_integer()) {
      return usageError(&cmd, "%s is not an int array", name.c_str());
    }
    int64_t v = (*value)[index].get<int64_t>();
    if (ctx.json) {
      printf("{\"name\": %s, \"index\": %d, \"kind\": \"int\", \"value\": %lld}\n",
             jsonQuote(name).c_str(), index, static_cast<long long>(v));
    } else {
      printf("%lld\n", static_cast<long long>(v));
    }
    return kCtlOk;
  }
  if (ctx.json) {
    // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, where the
    // default handler would throw.
    printf("{\"name\": %s, \"kind\": %s, \"value\": %s}\n", jsonQuote(name).c_str(),
           jsonQuote(kind).c_str(), value->dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return kCtlOk;
  }
  if (value->is_number_integer()) {
    printf("%lld\n", static_cast<long long>(value->get<int64_t>()));
  } else if (value->is_array()) {
    std::string line;
    for (const json& v : *value) {
      if (!line.empty()) line += ' ';
      // An element that is not an integer prints as a question mark instead of being skipped, so
      // the later values keep their positions in the line.
      line += v.is_number_integer() ? std::to_string(v.get<int64_t>()) : std::string("?");
    }
    printf("%s\n", line.c_str());
  } else if (value->is_string()) {
    printf("%s\n", escapeText(value->get<std::string>().c_str(), false).c_str());
  } else {
    error("get %s: the answer's value is of no kind zivida-ctl knows", name.c_str());
    return kCtlFailed;
  }
  return kCtlOk;
}

// set NAME VALUE / NAME[I] VALUE, set-string NAME TEXT.
int remoteSet(NodeClient* client, const Command& cmd, const Args& args, bool text) {
  // Both forms check their arguments fully before the request, so a bad name, number or text
  // changes nothing on the node.
  std::string name;
  int index = -1;
  json j = json::object();
  if (text) {
    name = args[0];
    if (!checkNetName(&cmd, name)) return kCtlUsage;
    if (args[1].size() > static_cast<size_t>(kNetStringSize - 1)) {
      return usageError(&cmd, "the text is %zu characters; a string NetVar holds at most %d",
                        args[1].size(), kNetStringSize - 1);
    }
    j["value"] = args[1];
  } else {
    if (!parseNameIndex(&cmd, args[0], &name, &index)) return kCtlUsage;
    int32_t value = 0;
    if (!parseInt32(args[1], &value)) {
      return usageError(&cmd, "%s (or 0x0 to 0xFFFFFFFF)",
                        numberError(args[1], INT32_MIN, INT32_MAX).c_str());
    }
    // The request body carries one value for the whole variable and has no place for an index, so
    // NAME[I] is refused rather than sent as a write to all of NAME.
    if (index >= 0) {
      return usageError(&cmd, "with --url, set takes a whole NetVar, not an element of %s",
                        name.c_str());
    }
    j["value"] = value;
  }
  Reply reply = client->request("PUT", "/api/vars/" + name,
                                j.dump(-1, ' ', false, json::error_handler_t::replace));
  return checkReply("set " + name, reply);
}

// settings save FILE (the node's settings into a file here) and load FILE.
int remoteSettings(NodeClient* client, const std::string& url, const Command& cmd,
                   const Args& args) {
  if (args[1].empty()) return usageError(&cmd, "FILE cannot be empty");
  if (args[0] == "save") {
    // The answer is fetched and converted before a file is created, so a refused token or a
    // malformed answer leaves the disk untouched.
    Reply reply = client->request("GET", "/api/settings");
    if (int rc = checkReply("settings save", reply); rc != kCtlOk) return rc;
    std::string text;
    int written = 0;
    std::string why = settingsFileText(reply, url, &text, &written);
    if (!why.empty()) {
      error("settings save: %s", why.c_str());
      return kCtlFailed;
    }
    // Written beside the target and renamed over it, as a local save.
    std::string tmp = args[1] + ".tmp" + std::to_string(getpid());
    // The process number in the name keeps two saves running at once apart. O_EXCL makes the open
    // fail if that name already exists, even as a symbolic link, so no existing file is written
    // through.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error("cannot write %s: %s", tmp.c_str(), strerror(errno));
      return kCtlFailed;
    }
    // A short write counts as a failure, since the file would hold only part of the settings.
    bool good = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before && good so that it runs even after a failed write. The same order on
    // the next line makes sure the descriptor is closed in every case.
    good = fsync(fd) == 0 && good;
    good = close(fd) == 0 && good;
    // The rename comes after fsync and close have succeeded, so the target keeps its old content
    // until the complete new file replaces it in one step. On failure the temporary file is
    // removed.
    if (!good || rename(tmp.c_str(), args[1].c_str()) != 0) {
      error("cannot write %s: %s", args[1].c_str(), strerror(errno));
      unlink(tmp.c_str());
      return kCtlFailed;
    }
    printf("%d settings of %s saved in %s\n", written, url.c_str(), args[1].c_str());
    return kCtlOk;
  }
  if (args[0] == "load") {
    std::string text;
    // The e in the mode opens the file close-on-exec, an extension of the C library.
    FILE* f = fopen(args[1].c_str(), "re");
    if (f == nullptr) return usageError(&cmd, "cannot read %s: %s", args[1].c_str(), strerror(errno));
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kReplyMaxBytes) text.append(buf, n);
    fclose(f);
    // The loop stops once the text passes the limit, so a huge file is not read to its end; the
    // text exceeds the limit by at most one 8192-byte buffer.
    if (text.size() > kReplyMaxBytes) return usageError(&cmd, "%s is too large", args[1].c_str());
    // The file goes out as plain text just as it was read; its lines are not parsed here, so
    // errors in them come back in the node's reply.
    Reply reply = client->request("PUT", "/api/settings", text, "text/plain; charset=utf-8");
    int rc = checkReply("settings load " + args[1], reply);
    if (rc == kCtlOk) {
      json j = parseObject(reply.body);
      auto count = j.find("count");
      // The number is the node's own count of what it set, or 0 when the reply gives none.
      long long n = count != j.end() && count->is_number_integer() ? count->get<long long>() : 0;
      printf("%lld settings of %s set in %s\n", n, args[1].c_str(), url.c_str());
    }
    return rc;
  }
  return usageError(&cmd, "unknown settings command '%s'", args[0].c_str());
}

// status and stats: from /api/status.
int remoteStatusOrStats(const Context& ctx, NodeClient* client, bool stats) {
  Reply reply = client->request("GET", "/api/status");
  if (int rc = checkReply(stats ? "stats" : "status", reply); rc != kCtlOk) return rc;
  json j = parseObject(reply.body);
  if (j.is_null()) {
    error("%s: the status is not a JSON object", ctx.url.c_str());
    return kCtlFailed;
  }
  if (stats) {
    auto counters = j.find("counters");
    if (counters == j.end() || !counters->is_array()) {
      error("DACQ_Stats does not exist on %s (zivida-dacq has not started there)", ctx.url.c_str());
      return kCtlFailed;
    }
    // Gives a number as text, or the word null when the field is missing, so the result can go
    // straight into JSON output. Fractions are cut off: a rate of 12.7 prints as 12.
    auto number = [](const json& c, const char* key) {
      auto it = c.find(key);
      return it != c.end() && it->is_number() ? std::to_string(it->get<int64_t>())
                                              : std::string(kNullText);
    };
    if (ctx.json) {
      std::string out = "{\"state\": " + number(j, "run_state") +
                        ", \"run_number\": " + number(j, "run_number") + ", \"counters\": [";
      bool first = true;
      for (const json& c : *counters) {
        if (!c.is_object() || !c.contains("index") || !c["index"].is_number_integer()) continue;
        int64_t i = c["index"].get<int64_t>();
        // The index comes from the network, so it is checked against kStatsCount before it is
        // narrowed to int and passed to ctlCounterName.
        if (i < 0 || i >= kStatsCount) continue;
        // The separator goes before each entry and depends on first, so skipped entries leave no
        // stray comma. With no entry left the list closes on the same line, as []}.
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += "{\"index\": " + std::to_string(i) + ", \"count\": " + number(c, "count") +
               ", \"rate\": " + number(c, "rate") + ", \"counts\": " +
               jsonQuote(ctlCounterName(static_cast<int>(i))) + "}";
      }
      out += first ? "]}\n" : "\n]}\n";
      fputs(out.c_str(), stdout);
      return kCtlOk;
    }
    printf("%5s %11s %11s  %s\n", "index", "count", "rate/s", "counts");
    int shown = 0;
    for (const json& c : *counters) {
      if (!c.is_object() || !c.contains("index") || !c["index"].is_number_integer()) continue;
      int64_t i = c["index"].get<int64_t>();
      if (i < 0 || i >= kStatsCount) continue;
      std::string count = number(c, "count"), rate = number(c, "rate");
      const char* text = ctlCounterName(static_cast<int>(i));
      // The table shows a dash for a missing rate, where the JSON output has null.
      printf("%5lld %11s %11s  %s\n", static_cast<long long>(i), count.c_str(),
             rate == kNullText ? "-" : rate.c_str(), text[0] ? text : "(not counted)");
      ++shown;
    }
    if (shown == 0) printf("(every counter is 0)\n");
    return kCtlOk;
  }
  if (ctx.json) {
    printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    NodeStatus s = parseNodeStatus(reply);
    printf("node %s\n", ctx.url.c_str());
    printf("zivida-dacq: %s\n", s.running ? "running" : "not running");
    if (s.runState >= 0) {
      printf("run state %d: %s\n", s.runState, stateName(s.runState));
    } else {
      printf("run state: DACQ_State not set\n");
    }
    printf("paused: %s\n", s.paused ? "yes" : "no");
    if (s.runNumber >= 0) printf("run number: %lld\n", static_cast<long long>(s.runNumber));
    printf("output: %.3f MB/s, %.0f events/s\n", s.bytesPerSecond / 1e6, s.hitsPerSecond);
    if (s.alerts.empty()) printf("alerts: none\n");
    for (const auto& a : s.alerts) printf("%s: %s\n", a.first.c_str(), a.second.c_str());
  }
  // Parsed here for both forms of output, so that --json gives the same exit code as the text.
  NodeStatus s = parseNodeStatus(reply);
  bool alarmed = false;
  for (const auto& a : s.alerts) alarmed = alarmed || a.first == "error";
  // Success needs zivida-dacq running and no alert whose level is exactly error; alerts of other
  // levels are printed but do not change the exit code.
  return s.running && !alarmed ? kCtlOk : kCtlFailed;
}

// wait: until zivida-dacq runs on the node.
int remoteWait(const Context& ctx, NodeClient* client) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<int64_t>(ctx.timeoutS * 1e6));
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed request does not end the wait, because a node that is still starting may refuse
    // connections for a while. The same client is used for each try; after a failure request has
    // stopped the connection, and the next try opens a new one.
    NodeStatus s = parseNodeStatus(client->request("GET", "/api/status"));
    if (s.reached && s.running) {
      printf("zivida-dacq runs on %s\n", ctx.url.c_str());
      return kCtlOk;
    }
    // Keeps the latest reason, so the final message tells a node that cannot be reached from one
    // that answers without zivida-dacq running.
    last = s.reached ? "zivida-dacq does not run there" : s.failure;
    // A refused connection returns at once, so without this pause the loop would spin and flood
    // the node with attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error("no zivida-dacq runs on %s after %g s (%s)", ctx.url.c_str(), ctx.timeoutS, last.c_str());
  return kCtlNoProgram;
}

// The end point of --url with its token: 0, or the exit code after the error.
int remoteEndpoint(const Context& ctx, Endpoint* endpoint) {
  std::string why = parseEndpointUrl(ctx.url, endpoint);
  if (!why.empty()) return usageError(nullptr, "--url: %s", why.c_str());
  // A token file takes precedence over the environment, and an error in it ends the command
  // instead of falling back on ZIVIDA_TOKEN. An empty ZIVIDA_TOKEN counts as unset.
  if (!ctx.tokenFile.empty()) {
    why = readTokenFile(ctx.tokenFile, &endpoint->token);
    if (!why.empty()) {
      error("%s", why.c_str());
      return kCtlFailed;
    }
  } else if (const char* env = getenv("ZIVIDA_TOKEN"); env != nullptr && env[0] != '\0') {
    endpoint->token = env;
    // The same characters are accepted as in a token file, but nothing is trimmed here: a value
    // that ends in a newline is refused.
    for (unsigned char c : endpoint->token) {
      if (c <= 0x20 || c >= 0x7f) {
        error("ZIVIDA_TOKEN holds a blank or a byte that is not printable ASCII");
        return kCtlFailed;
      }
    }
  } else {
    return usageError(nullptr, "--url needs a token: --token-file FILE or ZIVIDA_TOKEN");
  }
  return kCtlOk;
}

}  // namespace

// The status command for callers that have no Command or arguments at hand; it gives the same
// output and exit code as status through remoteCommand.
int remoteStatus(const Context& ctx) {
  Endpoint endpoint;
  if (int rc = remoteEndpoint(ctx, &endpoint); rc != kCtlOk) return rc;
  NodeClient client(endpoint, ctx.timeoutS);
  return remoteStatusOrStats(ctx, &client, false);
}

int remoteCommand(const Context& ctx, const Command& cmd, const Args& args) {
  Endpoint endpoint;
  if (int rc = remoteEndpoint(ctx, &endpoint); rc != kCtlOk) return rc;
  // Constructing the client does not connect yet; the first request does. The argument checks
  // below therefore fail without any traffic to the node.
  NodeClient client(endpoint, ctx.timeoutS);
  const std::string name = cmd.name;
  // Named actions are recognised by their handler and not by a list of names, so a new command
  // with this handler works with --url without a change here. The command's name is also the
  // action's name in the path.
  if (cmd.handler == cmdNamedAction) {
    std::string body;
    if (!actionBody(cmd, args, &body)) return kCtlUsage;
    return reportAction(name, remoteAction(&client, name, body));
  }
  // Interrupt has a handler of its own but is an ordinary action for the node, sent with an empty
  // body.
  if (cmd.handler == cmdInterrupt) return reportAction(name, remoteAction(&client, name, ""));
  if (name == "get") return remoteGet(ctx, &client, cmd, args);
  if (name == "set") return remoteSet(&client, cmd, args, false);
  if (name == "set-string") return remoteSet(&client, cmd, args, true);
  // Passes the normalised URL, without a trailing slash, which then appears in the saved file's
  // header and in the messages.
  if (name == "settings") return remoteSettings(&client, endpoint.url, cmd, args);
  if (name == "status") return remoteStatusOrStats(ctx, &client, false);
  if (name == "stats") {
    // optionsSeen is a set of bits; --watch is refused openly, because the remote form prints the
    // counters once and would otherwise ignore the option.
    if (ctx.optionsSeen & kOptWatch) return usageError(&cmd, "--watch does not go with --url");
    return remoteStatusOrStats(ctx, &client, true);
  }
  if (name == "wait") return remoteWait(ctx, &client);
  return usageError(&cmd, "%s is not available with --url", cmd.name);
}

}  // namespace ctl_internal
