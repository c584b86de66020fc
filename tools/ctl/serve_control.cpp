// tools/ctl/serve_control.cpp: what "zivida-ctl serve --control" does for a
// web client: its token, the actions (through zivida-ctl's own action code,
// so the client lock, the pending-action check and the outcome are the
// same as for a shell), the settings and single NetVars.
//
// Every function here runs on an HTTP worker under serve's store lock (a
// shared hold: the sampler never unmaps the store meanwhile). The run
// directory is the process's, as for every zivida-ctl command.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/serve.h"

namespace serve {

using nlohmann::json;
using namespace ctl_internal;

namespace {

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

ControlAnswer answer(int status, bool ok, const std::string& message, json extra = json::object()) {
  extra["ok"] = ok;
  extra["message"] = message;
  return {status, dump(extra)};
}

// The captured error lines as one message (the last line is the summary
// of a refused settings text; every line is kept).
std::string messageOf(const Capture& c, const std::string& otherwise) {
  std::string m = c.errors;
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m.empty() ? otherwise : m;
}

const char* whenName(RunWhen when) {
  switch (when) {
    case RunWhen::Always: return "always";
    case RunWhen::NotGoing: return "not going";
    case RunWhen::Ready: return "ready";
    case RunWhen::Going: return "going";
  }
  return "?";
}

// The action row a command sends (the "on" row for verbose).
const ActionRow& rowOf(const Command& cmd) { return actionRow(cmd.action); }

bool isAction(const Command& cmd) { return cmd.handler == cmdNamedAction; }

// The HTTP status of an outcome code of EXEC_Result.
int statusOfResult(int32_t result) {
  switch (result) {
    case kResultDone: return 200;
    case kResultRefused: return 409;
    case kResultBadParameter: return 422;
    case kResultUndefined: return 404;
    default: return 500;
  }
}

// The command's argument from a JSON body; "" and *why when it is wrong.
bool argumentOf(const Command& cmd, const json& body, Args* args, std::string* why) {
  auto text = [&](const char* key) -> bool {
    if (!body.contains(key) || !body[key].is_string()) {
      *why = std::string(cmd.name) + " needs {\"" + key + "\": TEXT}";
      return false;
    }
    args->push_back(body[key].get<std::string>());
    return true;
  };
  const char* key = nullptr;
  switch (cmd.arg) {
    case ArgUse::None: break;
    case ArgUse::Text: key = "parameter"; break;
    case ArgUse::SpecName: key = "name"; break;
    case ArgUse::File:
    case ArgUse::RawFile: key = "file"; break;
    case ArgUse::OnOff: key = "parameter"; break;
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (key == nullptr || it.key() != key) {
      *why = std::string(cmd.name) + " takes " +
             (key ? std::string("only {\"") + key + "\": ...}" : std::string("no parameter")) +
             ", not '" + escapeText(it.key().substr(0, 40).c_str(), false) + "'";
      return false;
    }
  }
  if (key == nullptr) return true;
  if (!text(key)) return false;
  if ((cmd.arg == ArgUse::File || cmd.arg == ArgUse::RawFile) && args->back().rfind('/', 0) != 0) {
    *why = std::string(cmd.name) + ": the file must be an absolute path (serve's current folder is "
           "not the web client's)";
    return false;
  }
  return true;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* The token                                                                 */
/* ------------------------------------------------------------------------ */

bool makeToken(std::string* token) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    token->push_back(kHex[b >> 4]);
    token->push_back(kHex[b & 15]);
  }
  return true;
}

bool tokenMatches(const std::string& given, const std::string& token) {
  // Every byte of the token is looked at whatever was given, so the time
  // taken says nothing of how much of it matched.
  unsigned diff = given.size() == token.size() ? 0u : 1u;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(token[i]);
  }
  return diff == 0;
}

bool writeTokenFile(const std::string& token, uint64_t* inode, std::string* why) {
  int dir = platformHomeFd(false);
  if (dir < 0) {
    *why = platformProblemText();
    return false;
  }
  // A name of our own, renamed over serve.token: a file or link planted
  // under that name is replaced, never written through.
  std::string temp = std::string(kTokenFile) + ".tmp" + std::to_string(getpid());
  mode_t mode = platformFileMode();
  int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = platformPath(temp.c_str()) + ": " + strerror(errno);
    return false;
  }
  std::string text = token + "\n";
  bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  struct stat st;
  ok = ok && fstat(fd, &st) == 0;
  int e = errno;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(dir, temp.c_str(), dir, kTokenFile) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    unlinkat(dir, temp.c_str(), 0);
    *why = platformPath(kTokenFile) + ": " + strerror(e);
    return false;
  }
  *inode = st.st_ino;
  return true;
}

void removeTokenFile(uint64_t inode) {
  int dir = platformHomeFd(false);
  struct stat st;
  if (dir >= 0 && fstatat(dir, kTokenFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode) {
    unlinkat(dir, kTokenFile, 0);
  }
}

/* ------------------------------------------------------------------------ */
/* Actions                                                                   */
/* ------------------------------------------------------------------------ */

std::string renderActions() {
  json list = json::array();
  for (const Command* c = commandsBegin(); c != commandsEnd(); ++c) {
    if (!isAction(*c)) continue;
    const ActionRow& row = rowOf(*c);
    json states = json::array();
    for (int32_t st = 0; st <= 2; ++st)
      if (actionMayRun(row.when, st)) states.push_back(st);
    list.push_back({{"name", c->name},
                    {"summary", c->summary},
                    {"when", whenName(row.when)},
                    {"states", states},
                    {"argument", c->arg == ArgUse::None ? "" : c->usage}});
  }
  return dump({{"actions", list}});
}

ControlAnswer runAction(const std::string& name, const std::string& bodyText, double timeoutS,
                        const std::atomic<bool>* cancel) {
  const Command* cmd = findCommand(name);
  if (cmd == nullptr || !isAction(*cmd)) {
    std::string names;
    for (const Command* c = commandsBegin(); c != commandsEnd(); ++c)
      if (isAction(*c)) names += std::string(names.empty() ? "" : ", ") + c->name;
    return answer(404, false, "no action '" + escapeText(name.substr(0, 40).c_str(), false) +
                                  "' (actions: " + names + ")",
                  {{"result", nullptr}});
  }
  json body = json::object();
  if (!bodyText.empty()) {
    body = json::parse(bodyText, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return answer(422, false, "the body must be a JSON object", {{"result", kResultBadParameter}});
    }
  }
  Args args;
  std::string why;
  if (!argumentOf(*cmd, body, &args, &why)) {
    return answer(422, false, why, {{"result", kResultBadParameter}});
  }
  Context ctx;
  ctx.timeoutS = timeoutS;
  Capture capture;
  capture.cancel = cancel;
  int rc = cmdNamedAction(ctx, *cmd, args);
  const ActionRow& row = rowOf(*cmd);
  json extra = {{"action", cmd->name}};
  if (rc == kCtlNoProgram) {
    extra["result"] = nullptr;
    return answer(503, false, messageOf(capture, "no zivida-dacq runs here"), extra);
  }
  if (rc == kCtlUsage) {
    // A bad argument, or a run directory refused as unsafe (not sent either way).
    bool badArgument = !capture.sent && capture.errors.find("refusing the run directory") == std::string::npos;
    extra["result"] = badArgument ? json(kResultBadParameter) : json(nullptr);
    return answer(badArgument ? 422 : 500, false, messageOf(capture, "refused"), extra);
  }
  if (rc != kCtlOk && !capture.answered) {
    extra["result"] = capture.timedOut ? json(nullptr) : json(kResultFailed);
    return answer(capture.timedOut ? 504 : 500, false, messageOf(capture, "failed"), extra);
  }
  // Answered. The outcome as zivida-ctl's action code read it (the
  // program's EXEC_Result, and a start that left the run not going); an
  // answer that the run state made a no-op is a refusal even from a
  // program that says nothing of its outcome.
  int32_t result = kResultDone;
  std::string text = capture.resultText;
  if (!capture.ok) {
    bool said = capture.haveResult && capture.result != kResultDone && capture.result != kResultRunning;
    result = said ? capture.result : kResultRefused;  // said: the program's; else a start that did not start
    text = capture.failure;
  } else if (capture.stateBefore >= 0 && !actionMayRun(row.when, capture.stateBefore) &&
             !(capture.haveResult && capture.resultText.size() > 0)) {
    result = kResultRefused;
    text = std::string(cmd->name) + " does nothing while the run is " + stateName(capture.stateBefore) +
           " (it works when " + whenName(row.when) + ")";
  }
  if (text.empty()) text = std::string(cmd->name) + (result == kResultDone ? ": done" : ": not done");
  extra["result"] = result;
  if (!capture.answer.empty() || row.answers) extra["answer"] = capture.answer;
  return answer(statusOfResult(result), result == kResultDone, text, extra);
}

/* ------------------------------------------------------------------------ */
/* Settings and NetVars                                                      */
/* ------------------------------------------------------------------------ */

std::string renderSettings() {
  json list = json::array();
  for (const NetVarRow& s : kNetVars) {
    if (!s.isSetting()) continue;
    json row = {{"name", s.name}, {"kind", netKindName(s.kind)}, {"description", s.what}};
    NetVarInfo info;
    bool have = netvarFind(s.name, &info) && info.kind == s.kind;
    if (s.kind == NetKind::Int) {
      row["value"] = have ? json(netGet(getNetIntMem(s.name))) : json(nullptr);
      if (s.range.count > 0) {
        row["one_of"] = std::vector<int32_t>(s.range.oneOf.begin(), s.range.oneOf.begin() + s.range.count);
      } else {
        row["min"] = s.range.lo;
        row["max"] = s.range.hi;
      }
    } else {
      char text[kNetStringSize] = "";
      if (have && readNetString(s.name, 0, 1, text, sizeof text) != 0) text[0] = '\0';
      row["value"] = have ? json(std::string(text)) : json(nullptr);
      row["max_length"] = s.maxLength;
    }
    list.push_back(row);
  }
  return dump({{"ok", true}, {"settings", list}});
}

ControlAnswer applySettings(const std::string& text, bool going) {
  if (going) {
    return answer(409, false, "settings are changed only while no run goes: stop the run first");
  }
  Capture capture;
  size_t count = 0;
  bool refused = false;
  int rc = settingsApply("settings", text, &count, &refused);
  if (rc != kCtlOk) return answer(refused ? 400 : 500, false, messageOf(capture, "not set"));
  return answer(200, true, std::to_string(count) + " settings set", {{"count", count}});
}

ControlAnswer getVar(const std::string& name) {
  NetVarInfo info;
  if (name.empty() || name.size() > 31 || !netvarFind(name.c_str(), &info)) {
    return answer(404, false, "no NetVar '" + escapeText(name.substr(0, 40).c_str(), false) + "' in the store");
  }
  json value = json::parse(netvarValueJson(info), nullptr, false);
  return answer(200, true, "", {{"name", name}, {"kind", netKindName(info.kind)}, {"value", value}});
}

ControlAnswer putVar(const std::string& name, const std::string& bodyText) {
  json body = json::parse(bodyText, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("value") || body.size() != 1) {
    return answer(422, false, "the body must be {\"value\": NUMBER or TEXT}");
  }
  const json& v = body["value"];
  NetVarInfo info;
  bool exists = netvarFind(name.c_str(), &info);
  const NetVarRow* row = findNetVar(name);
  bool isString = exists ? info.kind == NetKind::String : row != nullptr && row->kind == NetKind::String;
  Args args{name};
  if (v.is_string()) {
    args.push_back(v.get<std::string>());
  } else if (v.is_number_integer() && !isString) {
    args.push_back(v.dump());
  } else {
    return answer(422, false, name + ": " + (isString ? "a text" : "a whole number or a text") + " is needed");
  }
  Context ctx;
  Capture capture;
  const Command* cmd = findCommand(isString ? "set-string" : "set");
  int rc = cmd->handler(ctx, *cmd, args);
  if (rc == kCtlOk) return answer(200, true, name + " set", {{"name", name}});
  return answer(rc == kCtlUsage ? 422 : 500, false, messageOf(capture, "not set"));
}

}  // namespace serve
