// tests/testsupport.cpp: the shared test fixture and output captures.
#include "tests/testsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/monitor.h"
#include "platform/platform.h"
#include "services/services.h"
#include "services/settings.h"

namespace {

std::string makeTempDir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "/tmp";
  }
  return std::string(buf.data());
}

}  // namespace

void ZividaHomeTest::SetUp() {
  home_ = makeTempDir("zivida-test");
  netvarClose();
  msgReset();
  eventsReset();
  platformSetHome(home_);
  settingsUseLocalCells();
  statsResetForTest();
}

void ZividaHomeTest::TearDown() {
  netvarClose();
  msgReset();
  eventsReset();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

namespace {

void startCapture(int fd, int* saved, int* file, std::string* path) {
  fflush(stdout);
  fflush(stderr);
  *path = makeTempDir("zivida-capture") + "/out";
  *file = open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  *saved = dup(fd);
  dup2(*file, fd);
}

std::string stopCapture(int fd, int saved, int file, const std::string& path) {
  fflush(stdout);
  fflush(stderr);
  dup2(saved, fd);
  close(saved);
  close(file);
  std::string text = readFile(path);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  return text;
}

}  // namespace

StdoutCapture::StdoutCapture() { startCapture(1, &saved_, &file_, &path_); }
StdoutCapture::~StdoutCapture() { text(); }
std::string StdoutCapture::text() {
  if (!done_) {
    text_ = stopCapture(1, saved_, file_, path_);
    done_ = true;
  }
  return text_;
}

StderrCapture::StderrCapture() { startCapture(2, &saved_, &file_, &path_); }
StderrCapture::~StderrCapture() { text(); }
std::string StderrCapture::text() {
  if (!done_) {
    text_ = stopCapture(2, saved_, file_, path_);
    done_ = true;
  }
  return text_;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}
