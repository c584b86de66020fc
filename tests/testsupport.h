// tests/testsupport.h: what every unit test needs.
//
// ZividaHomeTest gives each test its own run directory (a fresh folder under
// $TMPDIR, removed afterwards), points the platform and services at it,
// resets the settings to local cells and the counters to 0. Tests of a
// subsystem derive from it and reset their own subsystem in SetUp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class ZividaHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string home_;  // the test's run directory
};

// Captures everything written to file descriptor 1 (printf and direct
// console writes alike) between construction and text().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text();  // stops the capture (once) and returns what was written
 private:
  int saved_ = -1;
  int file_ = -1;
  std::string path_;
  std::string text_;
  bool done_ = false;
};
// The same for file descriptor 2.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();
 private:
  int saved_ = -1;
  int file_ = -1;
  std::string path_;
  std::string text_;
  bool done_ = false;
};

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);
// Splits text into lines without their newlines.
std::vector<std::string> splitLines(const std::string& text);
