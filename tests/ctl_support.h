// tests/ctl_support.h: running zivida-ctl in-process for its unit tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/testsupport.h"
#include "tools/ctl/ctl.h"

// What one zivida-ctl command line gave.
struct CtlResult {
  int rc;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh run directory per test; ctl() runs a command line against it.
class CtlTest : public ZividaHomeTest {
 protected:
  CtlResult ctl(std::vector<std::string> words) {
    std::vector<std::string> line = {"zivida-ctl", "--home", home_};
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : line) argv.push_back(w.data());
    argv.push_back(nullptr);
    CtlResult r;
    StdoutCapture out;
    StderrCapture err;
    r.rc = ctlMain(static_cast<int>(argv.size()) - 1, argv.data());
    r.out = out.text();
    r.err = err.text();
    return r;
  }
};
