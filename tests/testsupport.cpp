// tests/testsupport.cpp: the shared test fixture and output captures.
#include "tests/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <cerrno>
#include <sstream>

#include "boardcontrol/boardcontrol.h"
#include "monitor/monitor.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "readout/readout.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

// mkdtemp replaces the trailing XXXXXX in its argument, so the pattern is copied into a writable
// buffer with its own terminator. An unset or empty TMPDIR gives /tmp, so the stem "zivida-test"
// becomes /tmp/zivida-test- plus six characters.
std::string makeTempDir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    // Never hand back a shared directory: the caller removes what it gets
    // when it is done, and a fallback of /tmp took everyone's files with it.
    fprintf(stderr, "mkdtemp %s: %s; the test cannot go on\n", pattern.c_str(), strerror(errno));
    abort();
  }
  return std::string(buf.data());
}

}  // namespace

void ZividaHomeTest::SetUp() {
  home_ = makeTempDir("zivida-test");
  data_ = makeTempDir("zivida-data");
  // State left by an earlier test in the same process is dropped before the home moves to the new
  // directory.
  netvarClose();
  msgReset();
  eventsReset();
  platformSetHome(home_);
  settingsUseLocalCells();
  // The copies the subsystems own, as a process starts with them.
  readoutSetSettings(ReadoutSettings{});
  boardSetPushEnable(0);
  statsZero();
  for (auto& request : FlushRequest) request.store(0, std::memory_order_relaxed);
  foldResetForTest();  // a test starts with no report folded
}

void ZividaHomeTest::TearDown() {
  netvarClose();
  msgReset();
  eventsReset();
  // With an error_code a directory that cannot be removed raises no exception out of TearDown.
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
  std::filesystem::remove_all(data_, ec);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  // Text still in the stdio buffers belongs to the old target; without these flushes it would end
  // up in the capture file.
  fflush(stdout);
  fflush(stderr);
  path_ = makeTempDir("zivida-capture") + "/out";
  file_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The duplicate must be taken before dup2 replaces fd_, since it is the only way back to the
  // original target.
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

FdCapture::~FdCapture() { text(); }

// Flushes while fd_ still points at the file, then restores it. Later calls return the stored
// text, so the destructor can call this too and a test that leaves early still gets its descriptor
// back.
std::string FdCapture::text() {
  if (done_) return text_;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
  text_ = readFile(path_);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
  done_ = true;
  return text_;
}

// Binary mode keeps every byte as stored, which spectrumFileSum relies on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final newline adds no empty line, but inner empty lines stay: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

#include <signal.h>
#include <sys/wait.h>

#include "platform/platform.h"

std::string buildDir() {
  const char* dir = std::getenv("ZIVIDA_BUILD_DIR");
  return dir ? dir : ".";
}

ChildProcess::~ChildProcess() {
  // running() collects a child that has already ended, so the kill cannot hit a process that took
  // over its number.
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    waitExit(5000);
  }
}

// True means only that the fork worked. A program that cannot be executed shows up later as exit
// code 127 from waitExit.
bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& outputPath) {
  outputPath_ = outputPath;
  exited_ = false;  // the object may start a program again after an exit
  status_ = 0;
  std::string path = program[0] == '/' ? program : buildDir() + "/" + program;
  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // putenv keeps the pointer it is given, hence the copies. Only the child's environment
    // changes.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(strdup(path.c_str()));
    for (const auto& a : args) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return true;
}

// waitpid hands out an exit status once, so the first call that sees the exit stores it for
// waitExit and later calls answer from exited_.
bool ChildProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) {
  int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (platformNowNs() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    // The child may write the text and exit between the two checks, so the output is read once
    // more after the exit.
    if (!running()) return output().find(text) != std::string::npos;
    platformSleepMs(5);
  }
  return false;
}

// After a time-out the child is still running and can be waited for again.
int ChildProcess::waitExit(int timeoutMs) {
  int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (running()) {
    if (platformNowNs() >= deadline) return -1;
    platformSleepMs(5);
  }
  // running() is also false when no program was ever started, and then there is no status to
  // decode.
  if (!exited_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && running()) kill(pid_, sig);
}

std::string ChildProcess::output() const { return readFile(outputPath_); }

bool sendAction(int signal, int code, const char* parameter, int timeoutMs) {
  int pid = 0;
  readNetInt("PID_EXEC", 0, 1, &pid);
  if (pid <= 0 || signal < 1 || signal > 3) return false;
  if (parameter) assignNetString("EXEC_Parameter", parameter);
  int* action = getNetIntMem("EXEC_Action");
  int* sig = getNetIntMem("EXEC_Signal");
  if (signal != 1) netPut(action, code);
  // The parameter and action are stored before the signal cell, and the event is set last, so a
  // process woken by it finds all of them in place.
  netPut(sig, 1);
  char name[64];
  signalEventName(name, sizeof name, pid, signal);
  int event = eventOpen(name);
  if (event < 0 || eventSet(event) != 0) return false;
  int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (platformNowNs() < deadline) {
    // Signal 1 carries no action code, so its action cell is neither written nor waited for.
    if (netGet(sig) == 0 && (signal == 1 || netGet(action) == 0)) return true;
    platformSleepMs(1);
  }
  return false;
}

// The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads it
// back.
int listenOnFreeLoopbackPort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

uint64_t spectrumFileSum(const std::string& path) {
  std::string bytes = readFile(path);
  uint64_t sum = 0;
  // A tail shorter than a cell is ignored: 10 bytes give the cells at 0 and 4. The 64-bit sum
  // keeps large 32-bit counts from wrapping.
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    sum += v;
  }
  return sum;
}

std::string checkPng(const std::string& sourceDir, const std::string& path) {
  std::string cmd = "python3 " + sourceDir + "/tests/png_check.py '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "refused: no python3";
  char buf[256];
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose returns the wait status, so a non-zero exit of the script counts as refused, with its
  // error output as the reason.
  return pclose(p) == 0 ? out : "refused: " + out;
}
