// tools/drivercheck/drivercheck.cpp: zivida-drivercheck, the conformance
// check of a board driver plugin (include/zivida/driver.h).
//
// It loads the plugin with the program's own loader and calls it as
// zivida-dacq does, without a run control: every device name, the board
// ids, register reads on one board and, with --write, the start sequence,
// the arm / poll / read / re-arm cycle of a few blocks and the stop
// sequence. Every call is checked against the contract (results 0 or -1,
// errno on failure, output and read sizes, nothing written beyond the
// buffers, every call back within kSlowCallMs) and each step prints PASS,
// FAIL with the rule broken, or SKIP.
//
// The steps run in a child process and the parent watches every call the
// child makes into the plugin: a call that has not returned after
// --timeout seconds ends the child (SIGKILL), and a child that a plugin
// kills (a write past every guard, an abort) is reported with its signal;
// either way the parent names the step and the call and exits 1, so the
// check itself never aborts or hangs.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/driverplugin.h"
#include "platform/number.h"
#include "platform/platform.h"

namespace {

constexpr const char* kProgram = "zivida-drivercheck";
constexpr uint32_t kRegArm = 0x1C;
constexpr uint32_t kRegWritePort = 0x70;
constexpr uint32_t kRegReadPort = 0x74;
constexpr uint32_t kBlockBytes = 4096;
// Room checked behind a control's output and behind a block: the device
// layer's own guards, so that what the check sees is what zivida-dacq
// would catch.
constexpr size_t kControlGuard = kControlGuardBytes;
constexpr size_t kReadGuard = kReadGuardBytes;
constexpr uint32_t kMaxOutput = 8;  // the largest control output (error counters)
// One call into the plugin that takes longer than this fails its step: a
// board answers a control or a 4 KiB read in microseconds, and the
// program gives a call up after kCallDeadlineMs.
constexpr int64_t kSlowCallMs = 500;
constexpr int64_t kSuperviseMs = 20;  // how often the parent looks at the child

/* ------------------------------------------------------------------------ */
/* The call in progress, shared by the child and its parent                 */
/* ------------------------------------------------------------------------ */

struct SharedWatch {
  std::atomic<uint32_t> inCall;   // 1 while the child is in a plugin call
  std::atomic<int64_t> sinceNs;   // when that call began (CLOCK_MONOTONIC)
  char step[16];                  // the step the child is in
  char call[200];                 // the call, as a report names it
  char failed[400];               // the steps failed so far, ", "-separated
  std::atomic<uint32_t> failedCount;
};

SharedWatch* gWatch = nullptr;  // mapped shared before the fork

void watchText(char* to, size_t size, const std::string& text) {
  boundedFormat(to, size, "%s", text.c_str());
}

// Marks a plugin call for the parent, and times it. ~TimedCall leaves
// the duration in ms.
class TimedCall {
 public:
  explicit TimedCall(const std::string& what) : start_(platformNowNs()) {
    if (gWatch == nullptr) return;
    watchText(gWatch->call, sizeof gWatch->call, what);
    gWatch->sinceNs.store(start_, std::memory_order_relaxed);
    gWatch->inCall.store(1, std::memory_order_release);
  }
  ~TimedCall() { end(); }
  // Ends the call: its duration in ms.
  int64_t end() {
    if (gWatch != nullptr) gWatch->inCall.store(0, std::memory_order_release);
    if (ms_ < 0) ms_ = (platformNowNs() - start_) / 1000000;
    return ms_;
  }

 private:
  int64_t start_;
  int64_t ms_ = -1;
};

const char kUsage[] =
    "usage: zivida-drivercheck [options] PLUGIN\n"
    "\n"
    "Loads a board driver plugin as zivida-dacq does (ZIVIDA_DRIVER=PLUGIN) and\n"
    "calls it as the program would, without a run control. Each step prints\n"
    "PASS, FAIL with the rule the plugin broke, or SKIP.\n"
    "\n"
    "Steps: load; open (every device name); board-ids; registers (FPGA\n"
    "registers 0x1C, 0x70, 0x74 and module registers 0x30, 0x82, 0x32, 0x39 of\n"
    "the board); rtdex-errors; with --write also start (the start sequence of\n"
    "the board: channel and control pulses, RTDEx reset 1,1), blocks (arm, then\n"
    "for each block: ready poll, length control, reads, re-arm; timed in MB/s)\n"
    "and stop (disarm, RTDEx reset 0,0); close.\n"
    "\n"
    "Without --write nothing is written to the board but the module register\n"
    "selects of the read port (FPGA register 0x74), which change no setting.\n"
    "\n"
    "An option's value follows it as the next word or after '=' (--board=2).\n"
    "\n"
    "  --board N     the digitiser board for the register and block steps,\n"
    "                1 to 8 in device-number order (default 1)\n"
    "  --write       also run the steps that write to the board\n"
    "  --blocks N    blocks to read in the blocks step (1 to 1000000; default 64)\n"
    "  --timeout S   seconds to wait for each block to be ready, and for any one\n"
    "                call into the plugin to return (default 5)\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "The steps run in a child process. A call into the plugin that does not\n"
    "return within --timeout ends the check (FAIL, exit 1); one that returns\n"
    "but takes more than 0.5 s fails its step; a write past an output or read\n"
    "buffer fails its step with the number of bytes; a plugin that kills the\n"
    "child is named with the signal and the call.\n"
    "\n"
    "Exit codes: 0 every step passed, 1 a step failed, 2 usage error,\n"
    "3 the plugin was refused (as zivida-dacq would refuse it).\n"
    "\n"
    "Plugins that read settings from the environment get them as usual, e.g.\n"
    "ZIVIDA_SIM=boards=2 zivida-drivercheck --write build/release/sim/zivida-sim-driver.so\n";

struct Options {
  // Points into argv and is not copied. Null means no plugin was named, which main() refuses
  // before it calls run().
  const char* plugin = nullptr;
  int board = 1;
  bool write = false;
  long blocks = 64;
  double timeout = 5.0;
};

// Takes the saved error rather than reading errno, because formatting done between the plugin call
// and the message may change errno.
std::string errnoText(int error) {
  return stringFormat("errno %d (%s)", error, systemErrorText(error).c_str());
}

const char* controlName(uint32_t code) {
  const char* name = deviceControlName(code);
  return name != nullptr ? name : "control";
}

// A step failed: the rule broken, already formatted.
struct Broken {
  // Thrown by Checker and by the poll loop in run(), and caught by the step that made the call, so
  // that a breach ends that step and the next ones still run.
  std::string why;
};

// A call that took longer than kSlowCallMs breaks the contract.
void checkDuration(const std::string& call, int64_t ms) {
  if (ms > kSlowCallMs)
    throw Broken{stringFormat("%s took %lld ms; one call must return within %lld ms",
                              call.c_str(), static_cast<long long>(ms),
                              static_cast<long long>(kSlowCallMs))};
}

/* ------------------------------------------------------------------------ */
/* Checked calls                                                             */
/* ------------------------------------------------------------------------ */

class Checker {
 public:
  // Keeps the pointer without owning it: the plugin must stay loaded for as long as the Checker is
  // used.
  explicit Checker(const zivida_driver* d) : d_(d) {}

  // One control with the program's sizes; throws Broken on any breach of
  // the contract. outUsed: the output must be reported in full.
  void control(int32_t h, uint32_t code, const void* in, uint32_t inLen, void* out,
               uint32_t outLen, bool outUsed, const std::string& what) {
    // Every layout's output fits; the guard behind it shows a driver that
    // writes more than out_len, and the page without access behind the
    // guard ends this child rather than let it write on.
    if (outLen > kMaxOutput) throw Broken{"internal: output larger than any layout"};
    uint8_t* buffer = controlBuffer_.take(outLen, kControlGuard);
    if (buffer == nullptr) throw Broken{"internal: no memory for the output buffer"};
    std::string call = stringFormat("%s (%s)", controlName(code), what.c_str());
    uint32_t returned = 0xFFFFFFFFu;
    errno = 0;
    TimedCall timed(call);
    int rc = d_->control(h, code, in, inLen, outLen ? buffer : nullptr, outLen, &returned);
    int error = errno;
    int64_t ms = timed.end();
    if (size_t over = controlBuffer_.overrun(); over != 0)
      throw Broken{stringFormat("%s wrote %zu bytes beyond its %u output bytes", call.c_str(), over,
                                outLen)};
    checkDuration(call, ms);
    if (rc != 0 && rc != -1)
      throw Broken{stringFormat("%s returned %d; the contract is 0 or -1", call.c_str(), rc)};
    if (rc == -1) {
      if (error == 0) throw Broken{stringFormat("%s failed without setting errno", call.c_str())};
      throw Broken{stringFormat("%s failed: %s", call.c_str(), errnoText(error).c_str())};
    }
    if (returned > outLen)
      throw Broken{stringFormat("%s reported %u output bytes; the layout has %u", call.c_str(),
                          returned, outLen)};
    if (outUsed && returned != outLen)
      throw Broken{stringFormat("%s reported %u output bytes; the layout has %u (the program takes "
                          "it as a failed control)",
                          call.c_str(), returned, outLen)};
    if (outLen) memcpy(out, buffer, outLen);
  }

  uint32_t readFpga(int32_t h, uint32_t reg) {
    uint8_t in[4], out[4];
    putLE32(in, reg);
    control(h, IOCTL_GET_HSREG, in, 4, out, 4, true, stringFormat("read FPGA register 0x%X", reg));
    return getLE32(out);
  }
  void writeFpga(int32_t h, uint32_t reg, uint32_t value) {
    uint8_t in[8], out[4];
    putLE32(in, reg);
    putLE32(in + 4, value);
    control(h, IOCTL_WRITE_SET_HSREG, in, 8, out, 4, false,
            stringFormat("write 0x%X to FPGA register 0x%X", value, reg));
  }
  // A module register through the read port, as the register sequences
  // read it: select twice, read once, echo of the address bits in mask.
  uint32_t readModule(int32_t h, uint32_t address, uint32_t mask = 0xFFFF0000u) {
    uint32_t select = address << 16;
    writeFpga(h, kRegReadPort, select);
    writeFpga(h, kRegReadPort, select);
    uint32_t word = readFpga(h, kRegReadPort);
    // The default mask compares all 16 address bits, 0x00FF0000 just bits 16 to 23. For address
    // 0x32 an answer of 0x01320001 passes the narrow mask and fails the default one.
    if ((word & mask) != (select & mask))
      throw Broken{stringFormat("module register 0x%X: the read port answered 0x%08X; bits 16 to 31 "
                          "must echo the address 0x%X",
                          address, word, address)};
    return word;
  }
  // The word has the form readModule() returns: module address in bits 16 to 31, value below.
  void writeModuleTwice(int32_t h, uint32_t word) {
    writeFpga(h, kRegWritePort, word);
    writeFpga(h, kRegWritePort, word);
  }
  void rtdexReset(int32_t h, uint8_t a, uint8_t b) {
    uint8_t in[2] = {a, b};
    control(h, IOCTL_RTDEX_RESET, in, 2, nullptr, 0, false, stringFormat("flags %u, %u", a, b));
  }
  void rtdexErrors(int32_t h, uint32_t counters[2]) {
    uint8_t out[8];
    control(h, IOCTL_GET_RTDEX_ERROR, nullptr, 0, out, 8, true, "error counters");
    counters[0] = getLE32(out);
    counters[1] = getLE32(out + 4);
  }
  uint32_t boardId(int32_t h, int dev) {
    uint8_t out[6];
    control(h, IOCTL_GET_BOARD_ID, nullptr, 0, out, 6, true, stringFormat("device %d", dev));
    // The id is the last of the 6 bytes; the other five must be reported but are not looked at.
    return out[5];
  }

  // One whole block as RTDExReadBuffer reads it: length control and read
  // until the count is in, each read checked. Adds the time spent in read
  // calls to *readNs and the short reads to *shortReads.
  void readBlock(int32_t h, uint8_t* buffer, long block, int64_t* readNs, long* shortReads) {
    // The block ends where the guard begins: a read that writes past what
    // it was asked for shows there.
    uint32_t done = 0;
    while (kBlockBytes - done > 3) {
      uint32_t want = kBlockBytes - done;
      uint8_t words[4];
      putLE32(words, want >> 2);
      control(h, IOCTL_RTDEX_SET_LENGTH, words, 4, nullptr, 0, false,
              stringFormat("block %ld: %u words", block, want >> 2));
      uint32_t moved = 0xFFFFFFFFu;
      errno = 0;
      std::string call = stringFormat("block %ld: read of %u bytes", block, want);
      TimedCall timed(call);
      int64_t t0 = platformNowNs();
      int rc = d_->read(h, buffer + done, want, &moved);
      int error = errno;
      int64_t t1 = platformNowNs();
      int64_t ms = timed.end();
      *readNs += t1 - t0;
      if (size_t over = readGuard_->overrun(); over != 0)
        throw Broken{stringFormat("block %ld: read wrote %zu bytes beyond the %u bytes asked", block,
                                  over, want)};
      checkDuration(call, ms);
      if (rc != 0 && rc != -1)
        throw Broken{stringFormat("block %ld: read returned %d; the contract is 0 or -1", block, rc)};
      if (rc == -1) {
        if (error == 0) throw Broken{stringFormat("block %ld: read failed without setting errno", block)};
        throw Broken{stringFormat("block %ld: read of %u bytes failed: %s", block, want,
                            errnoText(error).c_str())};
      }
      if (moved > want)
        throw Broken{stringFormat("block %ld: read reported %u bytes moved for %u asked (more than "
                            "asked; the program takes it as a failed read)",
                            block, moved, want)};
      if (moved == 0)
        throw Broken{stringFormat("block %ld: read succeeded but moved 0 bytes (the program takes it "
                            "as a failed read)",
                            block)};
      if (moved < want) ++*shortReads;
      done += moved;
    }
  }

  const zivida_driver* driver() const { return d_; }
  // The block buffer of readBlock: kBlockBytes before a guard.
  uint8_t* blockBuffer(DriverGuardedBuffer* guard) {
    readGuard_ = guard;
    return guard->take(kBlockBytes, kReadGuard);
  }

 private:
  const zivida_driver* d_;
  DriverGuardedBuffer controlBuffer_;
  DriverGuardedBuffer* readGuard_ = nullptr;
};

/* ------------------------------------------------------------------------ */
/* Report                                                                    */
/* ------------------------------------------------------------------------ */

class Report {
 public:
  void pass(const char* step, const std::string& text) { line("PASS", step, text); }
  void fail(const char* step, const std::string& text) {
    line("FAIL", step, text);
    failed_.push_back(step);
    if (gWatch != nullptr) {
      std::string names;
      for (const std::string& f : failed_) names += (names.empty() ? "" : ", ") + f;
      watchText(gWatch->failed, sizeof gWatch->failed, names);
      gWatch->failedCount.store(static_cast<uint32_t>(failed_.size()), std::memory_order_release);
    }
  }
  // The step about to run, for the parent's report of a call that hangs.
  void begin(const char* step) {
    if (gWatch != nullptr) watchText(gWatch->step, sizeof gWatch->step, step);
  }
  void skip(const char* step, const std::string& text) { line("SKIP", step, text); }
  void detail(const std::string& text) { printf("      %s\n", text.c_str()); }
  int finish() {
    if (failed_.empty()) {
      printf("%s: every step passed\n", kProgram);
      return 0;
    }
    std::string names;
    for (const std::string& s : failed_) names += (names.empty() ? "" : ", ") + s;
    printf("%s: %zu step%s failed: %s\n", kProgram, failed_.size(),
           failed_.size() == 1 ? "" : "s", names.c_str());
    return 1;
  }

 private:
  void line(const char* word, const char* step, const std::string& text) {
    // The column fits the longest step name, "rtdex-errors" with 12 characters. The flush below
    // puts the line out before the next step calls into the plugin, in case that call hangs or
    // crashes.
    printf("%s  %-13s %s\n", word, step, text.c_str());
    fflush(stdout);
  }
  std::vector<std::string> failed_;
};

/* ------------------------------------------------------------------------ */
/* Steps                                                                     */
/* ------------------------------------------------------------------------ */

struct Device {
  // The number the device name was built from, used for reports; plugin calls address the device
  // by its handle.
  int number;
  int32_t handle;
  int family = -2;  // -2 unknown (id control failed)
};

// Whether a block holds a trace header value where the decoder looks
// for it (0xEAD or 0xDAC in the low 12 bits of an unpacked value).
bool holdsHeader(const uint8_t* block, uint32_t width) {
  // Width 4 means two values in each 32-bit word, other widths use the low half alone. The word
  // 0x1EAD0123 gives 0x123 and 0xEAD after masking, so it counts as a header with width 4 and not
  // with width 2.
  for (uint32_t w = 0; w < kBlockBytes / 4; ++w) {
    uint32_t word = getLE32(block + 4 * w);
    uint32_t values[2] = {word & 0xFFFF, word >> 16};
    for (int k = 0; k < (width == 4 ? 2 : 1); ++k) {
      uint32_t v = values[k] & 0xFFF;
      if (v == 0xEAD || v == 0xDAC) return true;
    }
  }
  return false;
}

int run(const Options& o) {
  Report report;
  DriverPlugin plugin;
  std::string reason;
  report.begin("load");
  int loaded;
  {
    // Loading runs the plugin's constructors and its entry function.
    TimedCall timed("loading the plugin (its constructors and entry function)");
    loaded = driverPluginLoad(o.plugin, &plugin, &reason);
  }
  if (loaded != 0) {
    report.fail("load", reason);
    fprintf(stderr, "%s: driver plugin %s refused: %s\n", kProgram, o.plugin, reason.c_str());
    return 3;
  }
  const zivida_driver* d = plugin.driver;
  report.pass("load", stringFormat("\"%s\" version \"%s\", ABI %u",
                                   driverPluginText(d->name, 80).c_str(),
                                   driverPluginText(d->version, 40).c_str(), d->abi_version));
  Checker check(d);

  // open: every name the program tries, each once.
  std::vector<Device> devices;
  report.begin("open");
  {
    std::string broken;
    for (int n = 0; n < kDeviceNumbers && broken.empty(); ++n) {
      char name[32];
      snprintf(name, sizeof name, kDeviceNameFormat, n);
      errno = 0;
      std::string call = stringFormat("open(\"%s\")", name);
      TimedCall timed(call);
      int32_t h = d->open(name);
      int error = errno;
      int64_t ms = timed.end();
      if (ms > kSlowCallMs && broken.empty())
        broken = stringFormat("%s took %lld ms; one call must return within %lld ms", call.c_str(),
                              static_cast<long long>(ms), static_cast<long long>(kSlowCallMs));
      if (h >= 0) {
        for (const Device& other : devices) {
          if (other.handle == h)
            broken = stringFormat("open(\"%s\") gave handle %d, which device %d already has", name, h,
                            other.number);
        }
        devices.push_back(Device{n, h});
      } else if (h != -1) {
        broken = stringFormat("open(\"%s\") returned %d; the contract is a handle >= 0 or -1", name, h);
      } else if (error == 0) {
        broken = stringFormat("open(\"%s\") failed without setting errno", name);
      }
    }
    std::string numbers;
    for (const Device& dev : devices) numbers += stringFormat("%s%d", numbers.empty() ? "" : ", ", dev.number);
    if (!broken.empty()) {
      report.fail("open", broken);
    } else {
      report.pass("open", stringFormat("%zu of %d device names opened%s%s%s", devices.size(),
                                 kDeviceNumbers, devices.empty() ? "" : " (numbers ",
                                 numbers.c_str(), devices.empty() ? "" : ")"));
    }
  }

  // board-ids: the program's registration and the board numbering.
  std::vector<const Device*> boards;
  report.begin("board-ids");
  {
    std::string broken;
    std::vector<std::string> lines;
    for (Device& dev : devices) {
      try {
        uint32_t id = check.boardId(dev.handle, dev.number);
        dev.family = boardFamily(id);
        if (dev.family == 0) {
          boards.push_back(&dev);
          lines.push_back(stringFormat("device %d: id 0x%02X, digitiser board %zu%s", dev.number, id,
                                 boards.size(), boards.size() > 8 ? " (beyond 8: not used)" : ""));
        } else if (dev.family == 1) {
          lines.push_back(stringFormat("device %d: id 0x%02X, listed by the program but not read out",
                                 dev.number, id));
        } else {
          lines.push_back(stringFormat("device %d: id 0x%02X, refused by the program (not a board id)",
                                 dev.number, id));
        }
      } catch (const Broken& b) {
        if (broken.empty()) broken = b.why;
      }
    }
    if (!broken.empty()) {
      report.fail("board-ids", broken);
    } else if (boards.empty()) {
      report.fail("board-ids", "no digitiser board (id 0x82 to 0x85 or 0x8D to 0x8F) answered");
    } else {
      report.pass("board-ids", stringFormat("%zu digitiser board%s", boards.size(),
                                      boards.size() == 1 ? "" : "s"));
    }
    for (const std::string& l : lines) report.detail(l);
  }

  const Device* board = nullptr;
  if (o.board >= 1 && static_cast<size_t>(o.board) <= boards.size() && o.board <= 8)
    board = boards[o.board - 1];
  std::string noBoard = stringFormat("board %d is not among the digitiser boards found", o.board);
  uint32_t width = 4;
  uint32_t channels = 16;

  report.begin("registers");
  // registers: reads only (and the read port's selects). A board asked
  // for that is not there fails here; without any board the failure is
  // board-ids'.
  if (board == nullptr) {
    if (boards.empty()) report.skip("registers", noBoard);
    else report.fail("registers", noBoard);
  } else {
    try {
      int32_t h = board->handle;
      uint32_t arm = check.readFpga(h, kRegArm);
      uint32_t wport = check.readFpga(h, kRegWritePort);
      uint32_t rport = check.readFpga(h, kRegReadPort);
      uint32_t trace = check.readModule(h, 0x30) & 0xFFFF;
      uint32_t config = check.readModule(h, 0x82) & 0xFFFF;
      uint32_t status = check.readModule(h, 0x32) & 0xFFFF;
      uint32_t controlReg = check.readModule(h, 0x39) & 0xFFFF;
      width = (config >> 12) & 0xF;
      if (width == 0) width = 4;
      channels = config & 0xFF;
      if (channels == 0) channels = 16;
      uint32_t values = (trace & 0xFFF) * (width == 4 ? 2 : 1);
      report.pass("registers", stringFormat("board %d (device %d)", o.board, board->number));
      report.detail(stringFormat("FPGA 0x1C = 0x%08X, 0x70 = 0x%08X, 0x74 = 0x%08X", arm, wport, rport));
      report.detail(stringFormat("module 0x30 = 0x%04X: trace length %u (%u values a trace%s)", trace,
                           trace & 0xFFF, values,
                           values < 8 ? "; fewer than 8: the decoder cannot use it" : ""));
      report.detail(stringFormat("module 0x82 = 0x%04X: %u channels, readout width %u bytes", config,
                           channels, width));
      report.detail(stringFormat("module 0x32 = 0x%04X (bit 0: block ready), 0x39 = 0x%04X", status,
                           controlReg));
    } catch (const Broken& b) {
      report.fail("registers", b.why);
    }
  }

  // rtdex-errors.
  report.begin("rtdex-errors");
  if (board == nullptr) {
    report.skip("rtdex-errors", noBoard);
  } else {
    try {
      uint32_t counters[2];
      check.rtdexErrors(board->handle, counters);
      report.pass("rtdex-errors", stringFormat("RX overrun %u, TX underrun %u", counters[0], counters[1]));
    } catch (const Broken& b) {
      report.fail("rtdex-errors", b.why);
    }
  }

  // start, blocks, stop: only with --write.
  const char* writeSteps[] = {"start", "blocks", "stop"};
  if (!o.write || board == nullptr) {
    for (const char* step : writeSteps)
      report.skip(step, board == nullptr ? noBoard : "writes to the board: give --write");
  } else {
    int32_t h = board->handle;
    report.begin("start");
    try {
      uint32_t loops = channels > 16 ? 16 : channels;
      for (uint32_t j = 0; j < loops; ++j) {
        uint32_t r = check.readModule(h, j * 0x1000u);
        check.writeModuleTwice(h, r | 1u);
        check.writeModuleTwice(h, r);
      }
      uint32_t r = check.readModule(h, 0x39);
      check.writeModuleTwice(h, r | 0x221u);
      check.writeModuleTwice(h, r & ~0x221u);
      check.rtdexReset(h, 1, 1);
      report.pass("start", stringFormat("%u channel pulses, control pulse 0x221, RTDEx reset 1,1", loops));
    } catch (const Broken& b) {
      report.fail("start", b.why);
    }

    report.begin("blocks");
    try {
      // Arm as the acquisition thread does, then the block cycle.
      uint32_t r = check.readModule(h, 0x39, 0x00FF0000u);
      check.writeModuleTwice(h, r | 4u);
      check.writeFpga(h, kRegArm, 8);
      check.writeFpga(h, kRegArm, 9);
      DriverGuardedBuffer blockGuard;
      uint8_t* block0 = check.blockBuffer(&blockGuard);
      if (block0 == nullptr) throw Broken{"internal: no memory for the block buffer"};
      int64_t readNs = 0, waitNs = 0;
      long shortReads = 0, withHeader = 0;
      int64_t cycleStart = platformNowNs();
      for (long block = 1; block <= o.blocks; ++block) {
        int64_t deadline = platformNowNs() + static_cast<int64_t>(o.timeout * 1e9);
        int64_t w0 = platformNowNs();
        while ((check.readModule(h, 0x32, 0x00FF0000u) & 1u) == 0) {
          if (platformNowNs() > deadline)
            throw Broken{stringFormat("block %ld: not ready within %.1f s (module register 0x32 bit 0 "
                                "stayed clear)",
                                block, o.timeout)};
          platformSleepMs(0);
        }
        waitNs += platformNowNs() - w0;
        check.readBlock(h, block0, block, &readNs, &shortReads);
        if (holdsHeader(block0, width)) ++withHeader;
        // Re-arm: pulse bit 0 of 0x39 (each word once), then read 0x32.
        uint32_t c = check.readModule(h, 0x39, 0x00FF0000u);
        check.writeFpga(h, kRegWritePort, c | 1u);
        check.writeFpga(h, kRegWritePort, c & ~1u);
        check.readModule(h, 0x32, 0x00FF0000u);
      }
      int64_t cycleNs = platformNowNs() - cycleStart;
      double bytes = static_cast<double>(o.blocks) * kBlockBytes;
      auto mbps = [&](int64_t ns) { return ns > 0 ? bytes / (static_cast<double>(ns) * 1e-9) / 1e6 : 0.0; };
      uint32_t counters[2];
      check.rtdexErrors(h, counters);
      report.pass("blocks", stringFormat("%ld blocks of %u bytes read and re-armed", o.blocks, kBlockBytes));
      report.detail(stringFormat("reads %.1f MB/s; whole cycle (poll, read, re-arm) %.1f MB/s; waiting "
                           "for ready %.1f%% of it",
                           mbps(readNs), mbps(cycleNs),
                           cycleNs > 0 ? 100.0 * static_cast<double>(waitNs) / static_cast<double>(cycleNs) : 0.0));
      report.detail(stringFormat("%ld short reads (completed by a further read); %ld of %ld blocks hold "
                           "a trace header; RX overrun %u, TX underrun %u",
                           shortReads, withHeader, o.blocks, counters[0], counters[1]));
    } catch (const Broken& b) {
      report.fail("blocks", b.why);
    }

    report.begin("stop");
    try {
      check.writeFpga(h, kRegArm, 0);
      uint32_t r = check.readModule(h, 0x39);
      check.writeModuleTwice(h, r & ~4u);
      check.rtdexReset(h, 0, 0);
      report.pass("stop", "disarmed, RTDEx reset 0,0");
    } catch (const Broken& b) {
      report.fail("stop", b.why);
    }
  }

  // close: optional in the contract.
  report.begin("close");
  if (d->close == nullptr) {
    report.pass("close", "the plugin gives no close (optional)");
  } else {
    for (const Device& dev : devices) {
      TimedCall timed(stringFormat("close(%d)", dev.handle));
      d->close(dev.handle);
    }
    report.pass("close", stringFormat("%zu handle%s closed", devices.size(), devices.size() == 1 ? "" : "s"));
  }
  int code = report.finish();
  driverPluginUnload(&plugin);
  return code;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    default: return "a signal";
  }
}

// The parent's report when the child did not finish: the step and the
// call, then the summary with the steps the child had failed before.
int childLost(const std::string& what) {
  const char* step = gWatch->step[0] ? gWatch->step : "load";
  printf("FAIL  %-13s %s\n", step, what.c_str());
  std::string names = gWatch->failed;
  uint32_t count = gWatch->failedCount.load(std::memory_order_acquire);
  // The step that was running has failed now, unless it had failed before.
  bool listed = false;
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find(", ", at);
    if (end == std::string::npos) end = names.size();
    if (names.compare(at, end - at, step) == 0) listed = true;
    at = end + 2;
  }
  if (!listed) {
    names += (names.empty() ? "" : ", ") + std::string(step);
    ++count;
  }
  printf("%s: %u step%s failed: %s\n", kProgram, count, count == 1 ? "" : "s", names.c_str());
  fflush(stdout);
  return 1;
}

// Runs the check in a child and watches it (see the top of the file).
int supervise(const Options& o) {
  void* m = mmap(nullptr, sizeof(SharedWatch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (m == MAP_FAILED) {
    fprintf(stderr, "%s: cannot map the watch of the check: %s\n", kProgram, strerror(errno));
    return 1;
  }
  gWatch = new (m) SharedWatch{};
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "%s: cannot start the check: %s\n", kProgram, strerror(errno));
    return 1;
  }
  if (child == 0) {
    int code = run(o);
    fflush(stdout);
    fflush(stderr);
    _exit(code);  // the plugin's destructors are not the check's business
  }
  const int64_t limitNs = static_cast<int64_t>(o.timeout * 1e9);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      int sig = WTERMSIG(status);
      return childLost(stringFormat("the plugin ended the check with %s (signal %d) during %s",
                                    signalName(sig), sig,
                                    gWatch->inCall.load() ? gWatch->call : "the check's own code"));
    }
    if (done < 0 && errno != EINTR) {
      fprintf(stderr, "%s: lost the check: %s\n", kProgram, strerror(errno));
      return 1;
    }
    if (gWatch->inCall.load(std::memory_order_acquire) != 0 &&
        platformNowNs() - gWatch->sinceNs.load(std::memory_order_relaxed) > limitNs) {
      std::string call = gWatch->call;
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return childLost(stringFormat("%s did not return within %.1f s (--timeout); the check was "
                                    "ended", call.c_str(), o.timeout));
    }
    platformSleepMs(kSuperviseMs);
  }
}

int usageError(const std::string& text) {
  fprintf(stderr, "%s: %s\n%s", kProgram, text.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      printf("%s %s\n", kProgram, ZIVIDA_VERSION);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--write") {
      o.write = true;
      continue;
    }
    if (arg.empty() || arg[0] != '-') {
      if (o.plugin != nullptr) return usageError("one plugin only");
      o.plugin = argv[i];
      continue;
    }
    // "--opt VALUE" or "--opt=VALUE".
    std::string name = arg, value;
    size_t eq = arg.find('=');
    bool inlineValue = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inlineValue) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--board" && name != "--blocks" && name != "--timeout")
      return usageError("unknown option " + arg);
    if (!inlineValue) {
      if (i + 1 >= argc) return usageError(name + " needs a value");
      value = argv[++i];
    }
    uint64_t n = 0;
    if (name == "--board") {
      if (!parseUnsigned(value, 1, 8, &n))
        return usageError("--board: " + numberErrorUnsigned(value, 1, 8));
      o.board = static_cast<int>(n);
    } else if (name == "--blocks") {
      if (!parseUnsigned(value, 1, 1000000, &n))
        return usageError("--blocks: " + numberErrorUnsigned(value, 1, 1000000));
      o.blocks = static_cast<long>(n);
    } else {
      char* end = nullptr;
      double seconds = strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size() || !(seconds > 0 && seconds <= 3600))
        return usageError("--timeout: '" + value + "' is not a number of seconds above 0 and up to 3600");
      o.timeout = seconds;
    }
  }
  if (o.plugin == nullptr) return usageError("no plugin given");
  return supervise(o);
}
