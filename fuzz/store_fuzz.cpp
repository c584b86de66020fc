// Fuzz target: the NetVar store over arbitrary store images. The store is
// mapped from a file that the fuzzer writes; every NetVar operation and
// zivida-ctl's get, list and stats run over it, then again after a second
// set of bytes is written into the file while it is mapped (another process
// damaging a store in use). Whatever the bytes: no crash, and every address
// the operations hand out lies inside the store's data area (or the
// stand-in cells).
//
// Input: byte 0 chooses the image: even, a sound store made at start-up
// with patches applied; odd, the input itself as the start of the image
// (the rest zero); with bit 1 set as well, the file is cut to the input's
// length. Patches are records of a 16-bit little-endian position (in the
// header and entry table; with its top bit set, in units of 64 bytes over
// the whole file), a length byte and that many bytes. A byte 0xFF record
// ends the first set; the records after it are written while mapped.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"

namespace {

std::string gHome;
std::vector<uint8_t> gBaseline;  // a sound store with variables of every kind
constexpr size_t kMetaBytes = 64 + 512 * 48;  // header and entry table

void check(const void* address, size_t bytes) {
  if (address != nullptr && !netvarContains(address, bytes)) __builtin_trap();
}

void writeImage(const std::vector<uint8_t>& image, size_t length) {
  int fd = open((gHome + "/netvars").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (pwrite(fd, image.data(), length, 0) != static_cast<ssize_t>(length)) abort();
  close(fd);
}

// Applies patch records from data[*at] on; stops after a 0xFF record.
void patch(std::vector<uint8_t>& image, const uint8_t* data, size_t size, size_t* at) {
  while (*at + 3 <= size) {
    uint16_t where = static_cast<uint16_t>(data[*at] | (data[*at + 1] << 8));
    size_t len = data[*at + 2];
    *at += 3;
    if (len == 0xFF) return;
    size_t pos = (where & 0x8000) ? ((where & 0x7FFF) * 64u) % image.size() : where % kMetaBytes;
    for (size_t k = 0; k < len && *at < size; ++k, ++*at)
      if (pos + k < image.size()) image[pos + k] = data[*at];
  }
}

int ctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"zivida-ctl", "--home", gHome});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ctlMain(static_cast<int>(argv.size()), argv.data());
}

// Every operation on the names the store lists and on names of our own.
void exercise() {
  std::vector<NetVarInfo> vars = netvarList();
  size_t n = 0;
  for (const NetVarInfo& v : vars) {
    if (++n > 24) break;
    const char* name = v.name.c_str();
    NetVarInfo info;
    if (!netvarFind(name, &info)) __builtin_trap();  // listed, so found
    int value = 0;
    char text[96];
    switch (info.kind) {
      case NetKind::Int: {
        readNetInt(name, 0, 1, &value);
        int* cell = getNetIntMem(name);
        check(cell, 4);
        netPut(cell, value + 1);
        break;
      }
      case NetKind::IntArray:
        for (int i : {0, 64, 127}) {
          int* cell = getNetIntArrayMem(name, i);
          check(cell, 4);
          netAdd(cell, 1);
        }
        break;
      case NetKind::String: {
        readNetString(name, 0, 1, text, sizeof text);
        char* storage = getNetStringMem(name);
        check(storage, kNetStringSize);
        assignNetString(name, "fuzz");
        break;
      }
      case NetKind::Block: {
        void* block = getNetBlockMem(name);
        check(block, static_cast<size_t>(info.size));
        if (block && info.size > 0) static_cast<uint8_t*>(block)[info.size - 1] ^= 1;
        break;
      }
    }
    if (n <= 3) ctl({"get", v.name});
  }
  int value = 0;
  readNetInt("DACQ_State", 0, 1, &value);
  assignNetInt("FuzzNew", 0, 1, 7);
  check(getNetIntMem("FuzzNew"), 4);
  check(getNetIntArrayMem("DACQ_Stats", 5), 4);
  check(getNetIntArrayMem("DACQ_Rates", 127), 4);
  char text[32];
  readNetString("EXEC_Parameter", 0, 1, text, sizeof text);
  check(getNetStringMem("EXEC_ID"), kNetStringSize);
  assignNetString("FuzzText", "abc");
  assignNetBlock("EXEC_Response", 0, 4000, 0);
  getNetBlockMem("EXEC_Response");
  ctl({"list"});
  ctl({"get", "DACQ_Stats"});
  ctl({"stats", "--all"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/dev/shm/zivida-fuzz-store-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  gHome = dir;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gHome, ec);
  });
  platformSetHome(gHome);
  // Messages of refused stores and of zivida-ctl go nowhere; libFuzzer and
  // the sanitizers keep their own handle of the real stderr.
  FILE* sink = fopen("/dev/null", "w");
  if (sink) {
    stdout = sink;
    stderr = sink;
  }
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("PID_EXEC", 0, 1, 0);
  for (int i = 0; i < kNetArrayLength; ++i) netPut(getNetIntArrayMem("DACQ_Stats", i), i);
  getNetIntArrayMem("DACQ_Rates", 0);
  assignNetString("EXEC_Parameter", "a parameter");
  assignNetString("TS_Server", "127.0.0.1");
  assignNetBlock("EXEC_Response", 0, 4000, 0);
  netvarClose();
  int fd = open((gHome + "/netvars").c_str(), O_RDONLY);
  if (fd < 0) abort();
  gBaseline.resize(netvarStoreBytes());
  if (pread(fd, gBaseline.data(), gBaseline.size(), 0) != static_cast<ssize_t>(gBaseline.size()))
    abort();
  close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  netvarClose();
  std::vector<uint8_t> image;
  size_t at = 1;
  size_t length = gBaseline.size();
  if ((data[0] & 1) == 0) {
    image = gBaseline;
    patch(image, data, size, &at);
  } else {
    image.assign(gBaseline.size(), 0);
    memcpy(image.data(), data + 1, std::min(size - 1, image.size()));
    at = size;
    if (data[0] & 2) length = size - 1;
  }
  writeImage(image, length);
  bool sound = netvarCheckImage(image.data(), image.size()) == 0 && length == image.size();
  int opened = netvarOpenExisting();
  if ((opened == 0) != sound) __builtin_trap();  // the file and the image agree
  if (opened != 0) {
    // Refused: the tools fail cleanly and nothing is created over it.
    ctl({"list"});
    ctl({"get", "DACQ_State"});
    ctl({"stats"});
    return 0;
  }
  exercise();
  if (at < size) {
    // Damage the store while it is mapped, as another process could.
    int fd = open((gHome + "/netvars").c_str(), O_RDWR);
    std::vector<uint8_t> now(kMetaBytes);
    if (fd >= 0 && pread(fd, now.data(), now.size(), 0) == static_cast<ssize_t>(now.size())) {
      std::vector<uint8_t> damaged = image;
      memcpy(damaged.data(), now.data(), now.size());
      patch(damaged, data, size, &at);
      if (pwrite(fd, damaged.data(), kMetaBytes, 0) != static_cast<ssize_t>(kMetaBytes)) abort();
      close(fd);
      exercise();
    } else if (fd >= 0) {
      close(fd);
    }
  }
  return 0;
}
