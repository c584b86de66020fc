// tools/ctl/ctl_settings.cpp: settings save and load: every setting of
// zivida-dacq (the settings of kNetVars, services/settings.h) as a commented text file of
// NAME = VALUE lines, and back.
//
// A load checks the whole file before it sets anything: one bad line
// refuses the file, so a run is never configured from half a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/number.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"

namespace ctl_internal {
namespace {

// Turns the settings in the NetVar store into text and text back into store values, for the save
// and load commands that cmdSettings tells apart. Saving walks kNetVars, writes unset or
// differently typed settings as comments, and puts the finished text in place with a rename.
// Loading reads the file under this size limit and hands the text to settingsApply, which opens
// the store, has checkLine turn lines into Assignment entries or errors, and stores the entries
// when there are no errors. The store must be open before checkLine runs, because it compares
// kinds with what is there.
constexpr off_t kMaxSettingsFile = 1 << 20;  // far above any real settings file

// One NAME = VALUE line that passed every check.
struct Assignment {
  // Borrowed from settingFind, and not null: checkLine returns before building an Assignment when
  // the name is unknown.
  const NetVarRow* setting;
  // Holds the value when the setting's kind is Int and stays 0 for a String, whose value is in
  // text.
  int32_t number;
  std::string text;
  // Kept so that a second line for the same setting can name the first one.
  int line;
};

// Fixed ASCII ranges, so the locale has no say in what a name may hold.
bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives -1 for anything that is not a hex digit; readQuoted tests both digits for that before it
// combines them.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at text[*at] (the opening quote) with the escapes
// escapeText writes. Returns false with the reason.
bool readQuoted(const std::string& text, size_t* at, std::string* out, std::string* why) {
  // *at moves on success only, while *out may already hold part of the text when false is
  // returned.
  size_t i = *at + 1;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '"') {
      *at = i;
      // *at is now one past the closing quote, where checkLine looks for leftovers.
      return true;
    }
    if (c != '\\') {
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
      // negative and count as control characters. A raw tab is refused here too and has to be
      // written as \t.
      if (static_cast<unsigned char>(c) < 0x20) {
        *why = "a control character in the text (write it as \\xHH)";
        return false;
      }
      *out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape, so it ends as a missing closing
    // quote.
    if (i >= text.size()) break;
    char e = text[i++];
    if (e == '\\' || e == '"') {
      *out += e;
    } else if (e == 'n') {
      *out += '\n';
    } else if (e == 't') {
      *out += '\t';
    } else if (e == 'x' && i + 1 < text.size() && hexDigit(text[i]) >= 0 &&
               hexDigit(text[i + 1]) >= 0) {
      // Two digits make one byte: \x41 gives 4 * 16 + 1 = 65, the letter A. The condition above
      // has made sure that both digits lie inside the line.
      char byte = static_cast<char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
      // The text is stored through c_str(), so a NUL inside it would cut off the rest.
      if (byte == '\0') {
        *why = "the text holds a NUL character";
        return false;
      }
      *out += byte;
      i += 2;
    } else {
      *why = std::string("unknown escape \\") + e;
      return false;
    }
  }
  *why = "the text has no closing quote";
  return false;
}

// Checks one line; appends an assignment, or an error. Blank and comment
// lines give neither.
void checkLine(const std::string& file, int number, const std::string& raw,
               std::vector<Assignment>* out, std::vector<std::string>* errors) {
  std::string line = raw;
  // Lines are split at \n alone, so a file with CRLF line ends leaves a \r here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t at = line.find_first_not_of(" \t");
  // A # starts a comment only as the first non-blank character; after a value it is refused as
  // something that follows.
  if (at == std::string::npos || line[at] == '#') return;
  // Records the error but does not leave checkLine, so a return has to follow every call.
  auto fail = [&](const std::string& why) {
    errors->push_back(file + ":" + std::to_string(number) + ": " + why);
  };
  size_t nameEnd = at;
  while (nameEnd < line.size() && isNameChar(line[nameEnd])) ++nameEnd;
  std::string name = line.substr(at, nameEnd - at);
  size_t eq = line.find_first_not_of(" \t", nameEnd);
  // The name stops at the first character isNameChar refuses, so for A-B = 1 the name is A, the
  // next character is - instead of =, and the line is refused.
  if (name.empty() || eq == std::string::npos || line[eq] != '=') {
    fail("not a NAME = VALUE line");
    return;
  }
  const NetVarRow* setting = settingFind(name);
  if (setting == nullptr) {
    fail("unknown setting '" + name + "'");
    return;
  }
  size_t v = line.find_first_not_of(" \t", eq + 1);
  if (v == std::string::npos) {
    fail(name + " has no value");
    return;
  }
  Assignment a{setting, 0, std::string(), number};
  // npos means that the value runs to the end of the line, with nothing after it to check.
  size_t end = std::string::npos;
  // The first character of the value picks the form, and each branch then insists on the matching
  // kind: a quote for String, anything else for Int.
  if (line[v] == '"') {
    if (setting->kind != NetKind::String) {
      fail(name + " is an int; its value is a whole number, not a quoted text");
      return;
    }
    std::string why;
    size_t pos = v;
    if (!readQuoted(line, &pos, &a.text, &why)) {
      fail(name + ": " + why);
      return;
    }
    // This reason goes out as it comes, while the one from readQuoted gets the setting's name put
    // before it.
    if (std::string why; !settingCheckText(*setting, a.text, &why)) {
      fail(why);
      return;
    }
    end = pos;
  } else {
    // An unquoted value ends at the first blank. For 12 34 the token is 12 and end points at the
    // blank, so the 34 is caught by the check after the branches.
    size_t tokenEnd = line.find_first_of(" \t", v);
    std::string token = line.substr(v, tokenEnd == std::string::npos ? std::string::npos : tokenEnd - v);
    if (setting->kind != NetKind::Int) {
      fail(name + " is a string; give its value in double quotes");
      return;
    }
    if (!parseInt32Value(token, &a.number)) {
      fail(name + ": " + numberError(token, INT32_MIN, INT32_MAX) + " (or 0x0 to 0xFFFFFFFF)");
      return;
    }
    if (std::string why; !settingCheck(*setting, a.number, &why)) {
      fail(why);
      return;
    }
    end = tokenEnd;
  }
  if (end != std::string::npos && line.find_first_not_of(" \t", end) != std::string::npos) {
    fail(name + ": something follows the value");
    return;
  }
  // Looks through accepted lines only, so a setting whose first line was refused is not reported
  // as a duplicate as well.
  for (const Assignment& earlier : *out) {
    if (earlier.setting == setting) {
      fail(name + " is set twice (also at line " + std::to_string(earlier.line) + ")");
      return;
    }
  }
  // A variable of that name already in the store must be of the same kind.
  NetVarInfo info;
  if (netvarFind(name.c_str(), &info) && info.kind != setting->kind) {
    fail(name + " is " + netKindName(info.kind) + " in the store of " + homeText() + ", not " +
         netKindName(setting->kind));
    return;
  }
  out->push_back(a);
}

// The whole file, refusing what is not a regular file of sensible size.
bool readSettingsFile(const std::string& path, std::string* text) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. Both kinds of file are then refused by the
  // S_ISREG test.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error("cannot open %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  // Asks the open descriptor and not the path, so the file checked is the file read even if the
  // name is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSettingsFile) {
    error("%s is not a settings file (a regular file of at most %lld bytes)", path.c_str(),
          static_cast<long long>(kMaxSettingsFile));
    close(fd);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; that is no error, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error("cannot read %s: %s", path.c_str(), strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // The size from fstat can be out of date when the file grows during the read, so the limit is
    // checked again on what has arrived. At most one buffer is held beyond it.
    if (text->size() > static_cast<size_t>(kMaxSettingsFile)) {
      error("%s is larger than %lld bytes", path.c_str(), static_cast<long long>(kMaxSettingsFile));
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Reports success with the count that settingsApply fills in; on failure the errors have already
// been printed further down.
int settingsLoad(const std::string& path) {
  std::string text;
  if (!readSettingsFile(path, &text)) return kCtlFailed;
  size_t count = 0;
  int rc = settingsApply(path, text, &count);
  if (rc == kCtlOk)
    printf("%s of %s set in %s\n", counted(static_cast<long long>(count), "setting", "settings").c_str(),
           path.c_str(), homeText());
  return rc;
}

int settingsSave(const std::string& path) {
  // Without an open store the save ends here, before any file is touched, so an existing settings
  // file stays as it was.
  if (StoreState state = openExistingStore(); state != StoreState::Open)
    return storeFailure(state,
                        "no NetVar store in %s (nothing was set there and zivida-dacq has not run "
                        "there)");
  time_t now = time(nullptr);
  struct tm utc;
  // UTC, to match the Z at the end of the format; the result takes 20 characters for a four-digit
  // year.
  gmtime_r(&now, &utc);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out;
  out += "# zivida-dacq settings of " + platformHome() + ", saved " + when + " by zivida-ctl " +
         ZIVIDA_VERSION + ".\n";
  out += "# One NAME = VALUE a line; strings in double quotes (escapes \\\\ \\\" \\n \\t \\xHH).\n";
  out += "# A setting written as a comment was not set. Load with: zivida-ctl settings load FILE\n";
  int written = 0;
  for (const NetVarRow& s : kNetVars) {
    if (!s.isSetting()) continue;
    out += "\n# " + std::string(s.what) + "\n";
    NetVarInfo info;
    // The line is written as a comment so that loading the file does not turn an unset setting
    // into one set to 0 or to an empty text.
    if (!netvarFind(s.name, &info)) {
      out += std::string("# ") + s.name + (s.kind == NetKind::String ? " = \"\"" : " = 0") +
             "   (not set)\n";
      continue;
    }
    // Noted as a comment instead of a value, since checkLine refuses an assignment whose kind
    // differs from the one in the store.
    if (info.kind != s.kind) {
      out += std::string("# ") + s.name + " is " + netKindName(info.kind) +
             " in the store, not " + netKindName(s.kind) + "; not saved\n";
      continue;
    }
    if (s.kind == NetKind::Int) {
      out += std::string(s.name) + " = " + std::to_string(netGet(getNetIntMem(s.name))) + "\n";
    } else {
      char text[kNetStringSize];
      if (readNetString(s.name, 0, 1, text, sizeof text) != 0) text[0] = '\0';
      // Escaping keeps quotes and line breaks in the value from ending the text or the line early.
      out += std::string(s.name) + " = \"" + escapeText(text) + "\"\n";
    }
    ++written;
  }
  // Written beside the target and renamed over it, so a reader never sees
  // half a file and a failed save leaves the old file alone.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  // O_EXCL makes the open fail if the temporary name already exists, so no other file is
  // overwritten. The process id in the name keeps two saves running at once apart.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // The file asked for is named: the temporary beside it is ours.
    error("cannot write %s (its temporary %s beside it cannot be made: %s)", path.c_str(),
          temp.c_str(), strerror(errno));
    return kCtlFailed;
  }
  size_t done = 0;
  int failure = 0;
  while (done < out.size()) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is treated as a full disk; going on would risk
    // looping without progress.
    if (n <= 0) {
      failure = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (failure == 0 && fsync(fd) != 0) failure = errno;
  // The close happens after a failure too, but an earlier error is kept because it is the one
  // worth reporting.
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    // The error number is already saved in failure, so whatever unlink does to errno cannot change
    // the message.
    unlink(temp.c_str());
    error("cannot write %s: %s", path.c_str(), strerror(failure));
    return kCtlFailed;
  }
  printf("%s of %s saved in %s\n", counted(written, "setting", "settings").c_str(), homeText(),
         path.c_str());
  return kCtlOk;
}

}  // namespace

// Works in two passes, first checking all lines and then storing. *refused becomes true only for
// bad text, which lets a caller tell that from a store that cannot be opened or written. *count is
// written on success alone.
int settingsApply(const std::string& source, const std::string& text, size_t* count,
                  bool* refused) {
  if (refused != nullptr) *refused = false;
  if (netvarOpen() != 0) return storeFailure(storeOpenFailure(), "");
  std::vector<Assignment> assignments;
  std::vector<std::string> errors;
  size_t start = 0;
  // Stops once start reaches the end, so a final newline does not add an empty line: "a\nb\n" and
  // "a\nb" both give two.
  for (int number = 1; start < text.size(); ++number) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find('\0') != std::string::npos) {
      errors.push_back(source + ":" + std::to_string(number) + ": a NUL byte in the line");
    } else {
      checkLine(source, number, line, &assignments, &errors);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!errors.empty()) {
    // Every bad line is reported in one go, so the file can be corrected without a load for each
    // mistake.
    for (const std::string& e : errors) error("%s", e.c_str());
    error("%s refused: nothing was set", source.c_str());
    if (refused != nullptr) *refused = true;
    return kCtlFailed;
  }
  for (const Assignment& a : assignments) {
    int rc = a.setting->kind == NetKind::Int ? assignNetInt(a.setting->name, 0, 1, a.number)
                                              : assignNetString(a.setting->name, a.text.c_str());
    // Nothing is rolled back here: the entries stored by earlier turns of the loop stay set, which
    // is what the message tells the user.
    if (rc != 0) {
      error("cannot store %s (the store may be full); the settings before it in %s are set",
            a.setting->name, source.c_str());
      return kCtlFailed;
    }
  }
  if (count != nullptr) *count = assignments.size();
  return kCtlOk;
}

// Expects the caller to have made sure that both the subcommand and FILE are in args, since they
// are read without a size check.
int cmdSettings(const Context&, const Command& cmd, const Args& args) {
  if (args[1].empty()) return usageError(&cmd, "FILE cannot be empty");
  if (args[0] == "save") return settingsSave(args[1]);
  if (args[0] == "load") return settingsLoad(args[1]);
  return usageError(&cmd, "unknown settings command '%s'", args[0].c_str());
}

}  // namespace ctl_internal
