// device/device.cpp: the board list, the driver controls and RTDEx reads.
//
// Everything here goes through the installed DriverPort. The list is built
// once on the main thread (Vhsadac16_Open) before any acquisition thread
// exists and is then only walked, so lookups take no lock; each record's
// recursive mutex serialises the reads of its board.
#include "device/device.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "counters/counters.h"
#include "device/driverwatch.h"
#include "platform/platform.h"

namespace {

/* ------------------------------------------------------------------------ */
/* State                                                                     */
/* ------------------------------------------------------------------------ */

struct DeviceLayer {
  std::atomic<const DriverPort*> port{nullptr};  // set at start-up
  const char* portLabel = nullptr;               // printed by the first open
  BoardRecord* head = nullptr;                   // BoardList, registration order
  int32_t familyCount[2] = {0, 0};               // FamilyCount, only grows
};

DeviceLayer gDevice;

const DriverPort* port() { return gDevice.port.load(std::memory_order_acquire); }

// One control through the port. Returns 0, or a negative errno (-ENODEV
// when no port is installed; -EIO for a driver that failed without
// saying why). With used set the output is read afterwards: a driver that
// reports fewer bytes than outLen left part of it unwritten, and the
// control counts as failed (-EPROTO) rather than give a value made of
// stale bytes.
// A watched port's output goes to the thread's guarded buffer first
// (driverwatch.h): an overrun fails the control (-EFAULT) and refuses the
// driver, and the caller's buffer is left as it was. A refused driver is
// not called (-ENODEV).
int control(DeviceHandle device, uint32_t code, const void* in, uint32_t inLen, void* out,
            uint32_t outLen, bool used = true) {
  const DriverPort* p = port();
  if (p == nullptr || p->control == nullptr) return -ENODEV;
  uint32_t returned = 0;
  int rc;
  if (!p->watched) {
    errno = 0;
    rc = p->control(device, code, in, inLen, out, outLen, &returned) == 0 ? 0 : negErrno();
  } else {
    if (deviceDriverRefused()) return -ENODEV;
    uint8_t* guarded = nullptr;
    if (outLen > 0) {
      guarded = watchControlBuffer(outLen);
      if (guarded == nullptr) return -ENOMEM;
      memset(guarded, 0, outLen);
    }
    errno = 0;
    {
      WatchedCall watch(code, device);
      rc = p->control(device, code, in, inLen, guarded, outLen, &returned) == 0 ? 0 : negErrno();
    }
    if (outLen > 0) {
      if (size_t over = watchControlOverrun(); over != 0) {
        char what[48];
        snprintf(what, sizeof what, "control 0x%08X", code);
        watchOverrun(what, device, over, outLen);
        return -EFAULT;
      }
      memcpy(out, guarded, outLen);
    }
  }
  if (rc != 0) return rc;
  if (used && returned < outLen) return -EPROTO;
  return 0;
}

// One read through the port (see control for a watched port): 0, or a
// negative errno; *moved the bytes the driver reported.
int portRead(const DriverPort* p, DeviceHandle device, uint8_t* at, uint32_t chunk,
             uint32_t* moved) {
  errno = 0;
  if (!p->watched) return p->read(device, at, chunk, moved) == 0 ? 0 : negErrno();
  if (deviceDriverRefused()) return -ENODEV;
  uint8_t* guarded = watchReadBuffer(chunk);
  if (guarded == nullptr) return -ENOMEM;
  int rc;
  {
    WatchedCall watch(kWatchRead, device);
    rc = p->read(device, guarded, chunk, moved) == 0 ? 0 : negErrno();
  }
  if (size_t over = watchReadOverrun(); over != 0) {
    watchOverrun("read", device, over, chunk);
    *moved = 0;
    return -EFAULT;
  }
  if (rc == 0 && *moved > 0 && *moved <= chunk) memcpy(at, guarded, *moved);
  return rc;
}

// Where the device layer's reports are folded: stdout, no channel prefix,
// tag 1 (the transfer client's places use the channel numbers), console
// only.
constexpr FoldPlace kDevicePlace{1, -1, 1, 0, 0, nullptr};

// Prints text (one or more whole lines) unless the same text has come too
// often in the last second (foldAdmit): a failing board repeats its failure
// with every block and every poll, and its lines must not flood the console.
// Nothing more is said of a refused driver's calls: its refusal said why.
void deviceReport(const char* text) {
  if (deviceDriverRefused()) return;
  if (foldAdmit(kDevicePlace, text)) fputs(text, stdout);
}

// The one reporter of a failed control: "IOCTL_<name> failed:  <errno>"
// on stdout, folded when it repeats.
void controlFailed(const char* name, int rc) {
  char line[96];
  snprintf(line, sizeof line, "IOCTL_%s failed:  %d\n", name, -rc);
  deviceReport(line);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Driver port                                                               */
/* ------------------------------------------------------------------------ */

const char* deviceControlName(uint32_t code) {
  switch (code) {
    case IOCTL_GET_BOARD_ID: return "IOCTL_GET_BOARD_ID";
    case IOCTL_GET_HSREG: return "IOCTL_GET_HSREG";
    case IOCTL_WRITE_SET_HSREG: return "IOCTL_WRITE_SET_HSREG";
    case IOCTL_GET_RTDEX_ERROR: return "IOCTL_GET_RTDEX_ERROR";
    case IOCTL_RTDEX_RESET: return "IOCTL_RTDEX_RESET";
    case IOCTL_RTDEX_SET_LENGTH: return "IOCTL_RTDEX_SET_LENGTH";
    default: return nullptr;
  }
}

void deviceSetPort(const DriverPort* p) { gDevice.port.store(p, std::memory_order_release); }

const DriverPort* deviceGetPort() { return port(); }

void deviceSetPortLabel(const char* label) { gDevice.portLabel = label; }

/* ------------------------------------------------------------------------ */
/* Board list                                                                */
/* ------------------------------------------------------------------------ */

int boardFamily(uint32_t boardId) {
  if ((boardId >= 0x82 && boardId <= 0x85) || (boardId >= 0x8D && boardId <= 0x8F)) return 0;
  if (boardId >= 0x86 && boardId <= 0x8C) return 1;
  return -1;
}

int Vhsadac16_Open() {
  const DriverPort* p = port();
  if (p != nullptr && gDevice.portLabel != nullptr) printf("Board driver: %s\n", gDevice.portLabel);
  for (int n = 0; n < kDeviceNumbers; ++n) {
    if (p == nullptr || p->open == nullptr) break;
    char name[32];
    snprintf(name, sizeof name, kDeviceNameFormat, n);
    DeviceHandle device;
    if (!p->watched) {
      device = p->open(name);
    } else {
      if (deviceDriverRefused()) break;
      WatchedCall watch(kWatchOpen, -1);
      device = p->open(name);
    }
    if (device < 0) continue;
    addBoard(device);
  }
  return gDevice.familyCount[0] + gDevice.familyCount[1];
}

int addBoard(DeviceHandle device) {
  for (BoardRecord* r = gDevice.head; r != nullptr; r = r->next) {
    if (r->device == device) return -1;
  }
  uint8_t reply[6] = {0, 0, 0, 0, 0, 0};
  int rc = control(device, IOCTL_GET_BOARD_ID, nullptr, 0, reply, sizeof reply);
  if (rc != 0) {
    controlFailed("GET_BOARD_ID", rc);
    return -2;
  }
  // The family is looked up before the record is linked, so a refused id
  // never becomes visible in the list (the result is the same as appending
  // and removing it again).
  uint32_t boardId = reply[5];
  int family = boardFamily(boardId);
  if (family < 0) {
    printf("[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n");
    return -3;
  }
  BoardRecord* record = new BoardRecord();
  std::lock_guard<std::recursive_mutex> owned(record->mutex);
  record->device = device;
  record->family = family;
  record->boardId = boardId;
  record->familyOrdinal = gDevice.familyCount[family];
  record->bytesRead = 0;
  record->bytesRequested = 0;
  record->state = kBoardIdle;
  record->lastStatus = kBoardStatusRefused;
  record->next = nullptr;
  BoardRecord** tail = &gDevice.head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = record;
  gDevice.familyCount[family]++;
  return 0;
}

int removeBoard(DeviceHandle device) {
  BoardRecord** link = &gDevice.head;
  while (*link != nullptr && (*link)->device != device) link = &(*link)->next;
  BoardRecord* record = *link;
  if (record == nullptr) return -1;
  {
    std::lock_guard<std::recursive_mutex> hold(record->mutex);
    *link = record->next;
  }
  delete record;
  return 0;
}

BoardRecord* findBoard(DeviceHandle device) {
  for (BoardRecord* r = gDevice.head; r != nullptr; r = r->next) {
    if (r->device == device) {
      // Waiting for the mutex lets a read in progress on another thread end
      // before the caller gets the record.
      r->mutex.lock();
      r->mutex.unlock();
      return r;
    }
  }
  return nullptr;
}

DeviceHandle getBoardHandle(int32_t family, uint8_t ordinal) {
  uint32_t count = 0;
  for (BoardRecord* r = gDevice.head; r != nullptr; r = r->next) {
    if (r->family != family) continue;
    if (count == ordinal) return r->device;
    ++count;
  }
  return kInvalidDeviceHandle;
}

void setBoardState(BoardRecord* record, int32_t state) {
  std::lock_guard<std::recursive_mutex> hold(record->mutex);
  record->state = state;
}

void setBoardStatus(BoardRecord* record, int32_t status) {
  std::lock_guard<std::recursive_mutex> hold(record->mutex);
  record->lastStatus = status;
}

BoardRecord* boardListHead() { return gDevice.head; }

int32_t familyCount(int family) {
  return family == 0 || family == 1 ? gDevice.familyCount[family] : 0;
}

void deviceResetForTest() {
  BoardRecord* r = gDevice.head;
  while (r != nullptr) {
    BoardRecord* next = r->next;
    delete r;
    r = next;
  }
  gDevice.head = nullptr;
  gDevice.familyCount[0] = 0;
  gDevice.familyCount[1] = 0;
}

/* ------------------------------------------------------------------------ */
/* Registers and RTDEx                                                       */
/* ------------------------------------------------------------------------ */

int deviceReadFpgaReg(DeviceHandle device, uint32_t reg, uint32_t* value) {
  uint8_t in[4];
  uint8_t out[4] = {0, 0, 0, 0};
  putLE32(in, reg);
  int rc = control(device, IOCTL_GET_HSREG, in, sizeof in, out, sizeof out);
  if (rc != 0) {
    controlFailed("GET_HSREG", rc);
    return rc;
  }
  *value = getLE32(out);
  return 0;
}

int deviceWriteFpgaReg(DeviceHandle device, uint32_t reg, uint32_t value) {
  uint8_t in[8];
  uint8_t out[4];
  putLE32(in, reg);
  putLE32(in + 4, value);
  int rc = control(device, IOCTL_WRITE_SET_HSREG, in, sizeof in, out, sizeof out, false);
  if (rc != 0) controlFailed("WRITE_SET_HSREG", rc);
  return rc;
}

uint32_t Zivida16_ReadFpgaReg(DeviceHandle device, uint32_t reg) {
  uint32_t value = 0;
  return deviceReadFpgaReg(device, reg, &value) == 0 ? value : 0xFFFFFFFFu;
}

int32_t Zivida16_WriteFpgaReg(DeviceHandle device, uint32_t reg, uint32_t value) {
  return deviceWriteFpgaReg(device, reg, value) == 0 ? static_cast<int32_t>(value) : -1;
}

int resetRTDEx(DeviceHandle device, int32_t first, int32_t second) {
  uint8_t in[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
  int rc = control(device, IOCTL_RTDEX_RESET, in, sizeof in, nullptr, 0);
  if (rc != 0) controlFailed("RTDEX_RESET", rc);
  return rc == 0 ? 0 : -1;
}

int getRTDExErrors(DeviceHandle device, uint32_t counters[2]) {
  uint8_t out[8];
  int rc = control(device, IOCTL_GET_RTDEX_ERROR, nullptr, 0, out, sizeof out);
  if (rc != 0) {
    controlFailed("GET_RTDEX_ERROR", rc);
    return -1;
  }
  counters[0] = getLE32(out);
  counters[1] = getLE32(out + 4);
  return 0;
}

// One device read of chunk bytes with its length control. Returns 0 and the
// bytes moved, or a negative errno after printing why (the errno of the
// read; -EPROTO for a read that succeeded without moving a byte or claimed
// more than it was asked for).
static int readChunk(DeviceHandle device, uint8_t* at, uint32_t chunk, uint32_t* moved) {
  assert(chunk >= 4 && chunk % 4 == 0 && chunk <= kRTDExMaxChunk);
  uint8_t words[4];
  putLE32(words, chunk >> 2);
  // The read goes ahead whatever the length control gave: its result is to
  // be ignored, so a failed one is only counted (LengthControlFailures),
  // never printed.
  int rc = control(device, IOCTL_RTDEX_SET_LENGTH, words, sizeof words, nullptr, 0);
  if (rc != 0) statsAdd(kStatLengthControlFailures);

  const DriverPort* p = port();
  *moved = 0;
  rc = p == nullptr || p->read == nullptr ? -ENODEV : portRead(p, device, at, chunk, moved);
  if (rc != 0) {
    *moved = 0;
    // The pair of lines is one report, folded as one.
    char text[320];
    snprintf(text, sizeof text, "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: %d\n%s\n",
             -rc, systemErrorText(-rc).c_str());
    deviceReport(text);
    return rc;
  }
  // A driver read that succeeds without data would make the loop ask for
  // the same chunk forever; one that reports more than asked has broken its
  // contract. Both end the read as a failed read.
  if (*moved == 0 || *moved > chunk) {
    char text[96];
    snprintf(text, sizeof text, "[RTDExReadBuffer] ERROR! RTDExReadFile moved %u of %u bytes\n",
             *moved, chunk);
    deviceReport(text);
    *moved = 0;
    return -EPROTO;
  }
  return 0;
}

uint32_t RTDExReadBuffer(DeviceHandle device, void* buffer, uint32_t count) {
  if (count == 0) return 0;
  // The record's mutex is taken right below, which waits as findBoard's
  // wait would; the lookup alone spares two atomic operations a block.
  BoardRecord* record = nullptr;
  for (BoardRecord* r = gDevice.head; r != nullptr && record == nullptr; r = r->next) {
    if (r->device == device) record = r;
  }
  if (record == nullptr) return 0;
  // Held to the end: state and status are set under it directly (what
  // setBoardState and setBoardStatus would do with the mutex taken again).
  std::lock_guard<std::recursive_mutex> hold(record->mutex);
  if (record->state != kBoardIdle) {
    record->lastStatus = kBoardStatusRefused;
    return 0;
  }
  record->state = kBoardReading;
  record->bytesRead = 0;
  record->bytesRequested = count;

  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t remaining = count;
  while (remaining > 3) {
    uint32_t chunk = remaining > kRTDExMaxChunk ? kRTDExMaxChunk : (remaining & ~3u);
    uint32_t moved = 0;
    if (readChunk(device, at, chunk, &moved) != 0) {
      record->lastStatus = kBoardStatusReadFailed;
      record->state = kBoardIdle;
      return 0;
    }
    record->bytesRead += moved;
    remaining -= moved;
    at += moved;
  }
  assert(record->bytesRead <= count);
  record->state = kBoardIdle;
  return record->bytesRead;
}

bool deviceCanWait() {
  const DriverPort* p = port();
  return p != nullptr && p->wait != nullptr;
}

int deviceWaitReady(const DeviceHandle* devices, int count, uint32_t timeoutUs) {
  const DriverPort* p = port();
  if (p == nullptr || p->wait == nullptr) return -ENOSYS;
  if (p->watched && deviceDriverRefused()) return -ENODEV;
  if (count < 1 || static_cast<uint32_t>(count) > kWaitMaxDevices) return -EINVAL;
  if (timeoutUs > kWaitMaxUs) timeoutUs = kWaitMaxUs;
  errno = 0;
  int rc;
  if (!p->watched) {
    rc = p->wait(devices, static_cast<uint32_t>(count), timeoutUs);
  } else {
    WatchedCall watch(kWatchWait, devices[0]);
    rc = p->wait(devices, static_cast<uint32_t>(count), timeoutUs);
  }
  if (rc == 0 || rc == 1) return rc;
  rc = rc == -1 ? negErrno() : -EPROTO;
  char line[96];
  snprintf(line, sizeof line, "[deviceWaitReady] driver wait failed: %d\n", -rc);
  deviceReport(line);
  return rc;
}
