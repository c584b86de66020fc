// tests/testsupport.h: what every unit test needs.
//
// ZividaHomeTest gives each test its own run directory (a fresh folder under
// $TMPDIR, removed afterwards), points the platform and services at it,
// resets the settings to local cells and the counters to 0. Tests of a
// subsystem derive from it and reset their own subsystem in SetUp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class ZividaHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string home_;  // the test's run directory
  std::string data_;  // a directory of the test outside the run directory (raw data files)
};

// Captures everything written to a file descriptor (printf and direct
// console writes alike) between construction and text().
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  std::string text();  // stops the capture (once) and returns what was written
 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string path_;
  std::string text_;
  bool done_ = false;
};
// Standard output and standard error.
class StdoutCapture : public FdCapture {
 public:
  StdoutCapture() : FdCapture(1) {}
};
class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(2) {}
};

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);
// Splits text into lines without their newlines.
std::vector<std::string> splitLines(const std::string& text);
// The sum of a spectrum file's 32-bit little-endian cells (0 when missing).
uint64_t spectrumFileSum(const std::string& path);
// What tests/png_check.py under sourceDir, a reader built on Python's zlib
// (not the tool's code), says of a PNG file: "WIDTH HEIGHT COLOURTYPE BYTES
// DISTINCT", or "refused: WHY".
std::string checkPng(const std::string& sourceDir, const std::string& path);

// A program of the build (zivida-dacq, zivida-tsrecv, ...) run as a child
// process for system tests, its standard output and error in one file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program (a path relative to the build directory, e.g.
  // "bin/zivida-dacq") with extra environment entries "K=V".
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& outputPath);
  // Waits until the output contains text; false on time-out or exit.
  bool waitForOutput(const std::string& text, int timeoutMs);
  // Waits for the exit: the exit code, or -1 on time-out (or a signal).
  int waitExit(int timeoutMs);
  void signal(int sig);
  std::string output() const;
  int pid() const { return pid_; }
  bool running();

 private:
  int pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string outputPath_;
};

// A loopback TCP socket listening on a free port, so that the port is taken
// for a test: the socket (close it afterwards) and the port in *port; -1
// when none could be had.
int listenOnFreeLoopbackPort(int* port);

// The build directory (ZIVIDA_BUILD_DIR, set by CTest).
std::string buildDir();

// Plays the run control against a zivida-dacq on the current run
// directory: stores TEXT in EXEC_Parameter (when given), EXEC_Action and
// EXEC_Signal, sets the event of the signal (1 INT, 2 USR1, 3 USR2) of the
// process in PID_EXEC and waits until both are 0 again. True when answered.
bool sendAction(int signal, int code, const char* parameter, int timeoutMs);
