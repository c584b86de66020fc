// device/device.h: the board device layer, the only code that talks to the
// board driver.
//
// The driver is reached through a DriverPort: three calls that mirror the
// driver (open by device name, control with input and output bytes, read).
// Start-up installs a driver plugin (ZIVIDA_DRIVER, device/driverplugin.h;
// the contract is include/zivida/driver.h) or the built-in simulated crate
// of sim/ (ZIVIDA_SIM); without a port no device opens and the program
// finds no board, as on a computer without boards.
//
// On top of the port: the BoardList of accepted board devices (one
// BoardRecord each, guarded by a recursive mutex), FamilyCount, lookup of a
// board's handle by family and ordinal, FPGA register access, the RTDEx
// controls, and RTDExReadBuffer. Above this layer boards are known by
// BoardIndex; here only by device handle, family and ordinal.
//
// Threads: registration (Vhsadac16_Open) runs once on the main thread before
// any acquisition thread exists; lookups walk the list without a lock; the
// register operations take no lock; RTDExReadBuffer holds the record's
// mutex for the whole read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "zivida/driver.h"

using DeviceHandle = int32_t;
constexpr DeviceHandle kInvalidDeviceHandle = -1;

/* ------------------------------------------------------------------------ */
/* Driver port                                                               */
/* ------------------------------------------------------------------------ */

struct DriverPort {
  // Opens the device of that name: a handle >= 0, or -1 with errno set.
  DeviceHandle (*open)(const char* name);
  // Sends control code with inLen input bytes; the driver writes at most
  // outLen output bytes and stores how many in *returned. 0, or -1 with
  // errno set (a wrong buffer size fails with EINVAL, as a driver would).
  // A control whose output the layer uses fails (EPROTO) when the driver
  // reports fewer output bytes than the layout has.
  int (*control)(DeviceHandle device, uint32_t code, const void* in, uint32_t inLen,
                 void* out, uint32_t outLen, uint32_t* returned);
  // One synchronous read of at most count bytes; *transferred gets the bytes
  // moved. 0, or -1 with errno set.
  int (*read)(DeviceHandle device, void* buffer, uint32_t count, uint32_t* transferred);
  // Optional (null: the port cannot wait, the caller polls): blocks until
  // one of the count handles may have a block ready (1), or timeoutUs has
  // passed (0); -1 with errno set on failure.
  int (*wait)(const DeviceHandle* devices, uint32_t count, uint32_t timeoutUs);
  // Code from outside the program (a driver plugin): every call goes
  // through the driver watch below. The built-in simulated crate is the
  // program's own code and is called directly.
  bool watched = false;
};

// Installs the port (null: none, every open fails). Call before the first
// set-up; the port must outlive the process's use of the boards.
void deviceSetPort(const DriverPort* port);
const DriverPort* deviceGetPort();
// A line naming the driver, printed by the first Vhsadac16_Open as
// "Board driver: <label>" (null: nothing printed). The text must outlive
// the process's use of the boards.
void deviceSetPortLabel(const char* label);

// Driver control codes: buffered controls of device type 0x8000.
constexpr uint32_t IOCTL_GET_BOARD_ID = 0x80002004;      // out 6 bytes, byte 5 = boardId
constexpr uint32_t IOCTL_GET_HSREG = 0x80002008;         // in reg (4); out value (4)
constexpr uint32_t IOCTL_WRITE_SET_HSREG = 0x8000200C;   // in reg, value (8); out 4 ignored
constexpr uint32_t IOCTL_GET_RTDEX_ERROR = 0x80002030;   // out RX overrun, TX underrun (8)
constexpr uint32_t IOCTL_RTDEX_RESET = 0x80002034;       // in two flag bytes (2)
constexpr uint32_t IOCTL_RTDEX_SET_LENGTH = 0x80002090;  // in length in 32-bit words (4)

// Device names tried: "\\.\VHSADAC_%d" for 0 to kDeviceNumbers - 1.
constexpr int kDeviceNumbers = 65;
constexpr const char* kDeviceNameFormat = "\\\\.\\VHSADAC_%d";

// Largest single device read.
constexpr uint32_t kRTDExMaxChunk = 0x3F00000;  // 63 MiB
// Largest count of handles and timeout of one wait.
constexpr uint32_t kWaitMaxDevices = 8;
constexpr uint32_t kWaitMaxUs = 1000000;

// The plugin contract states the same values.
static_assert(IOCTL_GET_BOARD_ID == ZIVIDA_IOCTL_GET_BOARD_ID);
static_assert(IOCTL_GET_HSREG == ZIVIDA_IOCTL_GET_HSREG);
static_assert(IOCTL_WRITE_SET_HSREG == ZIVIDA_IOCTL_WRITE_SET_HSREG);
static_assert(IOCTL_GET_RTDEX_ERROR == ZIVIDA_IOCTL_GET_RTDEX_ERROR);
static_assert(IOCTL_RTDEX_RESET == ZIVIDA_IOCTL_RTDEX_RESET);
static_assert(IOCTL_RTDEX_SET_LENGTH == ZIVIDA_IOCTL_RTDEX_SET_LENGTH);
static_assert(kDeviceNumbers == ZIVIDA_DRIVER_DEVICE_NUMBERS);
static_assert(kRTDExMaxChunk == ZIVIDA_DRIVER_MAX_READ);
static_assert(kWaitMaxDevices == ZIVIDA_DRIVER_MAX_WAIT_DEVICES);
static_assert(kWaitMaxUs == ZIVIDA_DRIVER_MAX_WAIT_US);

/* ------------------------------------------------------------------------ */
/* Board list                                                                */
/* ------------------------------------------------------------------------ */

struct BoardRecord {
  DeviceHandle device;           // key of the record
  std::recursive_mutex mutex;    // serialises reads of the board
  uint32_t boardId;              // board identification byte, 0 to 255
  int32_t familyOrdinal;         // boards of the same family before this one
  int32_t state;                 // 1 idle, 2 a read is in progress
  int32_t lastStatus;            // 0 refused (not idle), 3 device read failed
  int32_t family;                // 0 or 1
  uint32_t bytesRead;            // bytes transferred by the current/last read
  uint32_t bytesRequested;       // bytes asked for by the current/last read
  BoardRecord* next;             // next record, or null
};

constexpr int32_t kBoardIdle = 1;
constexpr int32_t kBoardReading = 2;
constexpr int32_t kBoardStatusRefused = 0;
constexpr int32_t kBoardStatusReadFailed = 3;

// The family of a board id: 0, 1, or -1 when the id is refused.
int boardFamily(uint32_t boardId);

// Opens device numbers 0 to 64 and registers each that opens. Returns the
// number of registered boards of both families.
int Vhsadac16_Open();
// 0 registered; -1 handle already listed; -2 board id control failed;
// -3 board id not in the family table.
int addBoard(DeviceHandle device);
// 0 removed; -1 no record with that handle.
int removeBoard(DeviceHandle device);
BoardRecord* findBoard(DeviceHandle device);
// The device of the ordinal-th record of the family in list order, or -1.
DeviceHandle getBoardHandle(int32_t family, uint8_t ordinal);
void setBoardState(BoardRecord* record, int32_t state);
void setBoardStatus(BoardRecord* record, int32_t status);

// Head of the list and the two family counters (read-only for callers).
BoardRecord* boardListHead();
int32_t familyCount(int family);
// Tests: frees every record and zeroes the counters (handles stay open).
void deviceResetForTest();

/* ------------------------------------------------------------------------ */
/* Registers and RTDEx                                                       */
/* ------------------------------------------------------------------------ */

// Reads an FPGA register into *value: 0, or a negative errno after the
// message "IOCTL_GET_HSREG failed:  <errno>" (*value untouched). A register
// that holds all ones reads as 0 and 0xFFFFFFFF, never as a failure.
int deviceReadFpgaReg(DeviceHandle device, uint32_t reg, uint32_t* value);
// Writes an FPGA register: 0, or a negative errno after the message
// "IOCTL_WRITE_SET_HSREG failed:  <errno>".
int deviceWriteFpgaReg(DeviceHandle device, uint32_t reg, uint32_t value);
// The driver-contract forms of the two: the register's value, or -1
// (0xFFFFFFFF) on failure; the value written, or -1 on failure. Each failure
// with the message above.
uint32_t Zivida16_ReadFpgaReg(DeviceHandle device, uint32_t reg);
int32_t Zivida16_WriteFpgaReg(DeviceHandle device, uint32_t reg, uint32_t value);
// 0, or -1 on failure. The low byte of each flag is sent.
int resetRTDEx(DeviceHandle device, int32_t first, int32_t second);
// 0 and the two counters (RX overrun, TX underrun), or -1.
int getRTDExErrors(DeviceHandle device, uint32_t counters[2]);
// Reads count bytes (rounded down to a multiple of 4) in chunks of at most
// 63 MiB, each preceded by IOCTL_RTDEX_SET_LENGTH, continuing after short
// reads. Returns the bytes read, or 0 on failure or refusal. A failed
// length control is said ("IOCTL_RTDEX_SET_LENGTH failed:  <errno>",
// folded when it repeats) and the read goes ahead.
uint32_t RTDExReadBuffer(DeviceHandle device, void* buffer, uint32_t count);

// "IOCTL_GET_HSREG" and so on for the codes above; null for any other.
const char* deviceControlName(uint32_t code);

/* ------------------------------------------------------------------------ */
/* Driver watch                                                              */
/* ------------------------------------------------------------------------ */
//
// The driver runs in the program, so what it writes and how long it takes
// are watched:
//   - every output of a control and every read lands first in a buffer of
//     the device layer followed by a guard of kControlGuardBytes
//     (kReadGuardBytes), checked after the call; a driver that wrote past
//     the buffer is said with the size of the overrun (DriverOverruns) and
//     refused. Nothing it wrote reaches the caller, and no memory of the
//     program is written: beyond the guard lies a page without access
//     (a driver that writes that far ends the program with SIGSEGV);
//   - every call is timed by the watch thread: one that has not returned
//     after kCallDeadlineMs (DriverCallsStuck) refuses the driver and
//     calls the stuck handler. The stuck thread is given up: it stays in
//     the driver and, should the call ever return, parks for the rest of
//     the process without touching anything of the program again. One
//     compare-and-swap decides between a call that returns and its
//     deadline: never both.
// Only a port marked watched (a plugin) goes through the watch; the
// built-in simulated crate is the program's own code.
// A refused driver is never called again: every later open, control, read
// and wait fails at once (ENODEV). The refusal is said once on stdout
// ("[device] ERROR! <why>: the board driver is refused for the rest of
// this process"); the run control then ends the run in order.

constexpr uint32_t kControlGuardBytes = 4032;
constexpr uint32_t kReadGuardBytes = 8192;
constexpr size_t kMaxGuardBytes = 8192;
constexpr int64_t kCallDeadlineMs = 3000;

// A buffer for what one driver call writes: the bytes asked for end where
// a guard of a fixed pattern begins, and a page without access follows the
// guard. Used by the watch below and by zivida-drivercheck. One thread.
class DriverGuardedBuffer {
 public:
  static constexpr size_t kPageBytes = 4096;  // the page without access
  DriverGuardedBuffer() = default;
  DriverGuardedBuffer(const DriverGuardedBuffer&) = delete;
  DriverGuardedBuffer& operator=(const DriverGuardedBuffer&) = delete;
  ~DriverGuardedBuffer();
  // n bytes (contents unspecified) before a guard of guard bytes (at most
  // kMaxGuardBytes); null when no memory could be mapped. The mapping is
  // kept for later calls of the same or a smaller n.
  uint8_t* take(size_t n, size_t guard);
  // The bytes written past the buffer since take or the last overrun (0:
  // none, counted from the buffer's end to the last guard byte changed);
  // the guard is whole again afterwards.
  size_t overrun();

 private:
  uint8_t* guardStart() const { return map_ + mapBytes_ - kPageBytes - guardBytes_; }
  void release();
  uint8_t* map_ = nullptr;  // the whole mapping, the page without access last
  size_t mapBytes_ = 0;
  size_t room_ = 0;         // the most bytes before the guard
  size_t guardBytes_ = 0;
};

// How often the watch thread looks at the calls in progress: a call is
// given up between kCallDeadlineMs and that much more after it began.
constexpr int64_t kWatchIntervalMs = 100;

// Called on the watch thread when a call got stuck; onMain is true when the
// stuck call is the main thread's (the one that called deviceWatchStart).
using DriverStuckHandler = void (*)(bool onMain);
// Starts the watch thread (once per process; later calls replace the
// handler). Main thread, before the first board set-up.
void deviceWatchStart(DriverStuckHandler handler);
// The calling thread's watch slot (taken on first use), or -1.
int deviceWatchThisThread();
// True when the thread of that slot was given up in a stuck call.
bool deviceWatchAbandoned(int slot);
// Refuses the driver for the rest of the process, saying why (once).
void deviceRefuseDriver(const char* why);
bool deviceDriverRefused();
// Why the driver was refused ("" when it was not).
const char* deviceDriverRefusal();

// True when the installed port can wait for a block (deviceWaitReady).
bool deviceCanWait();
// Waits until one of the count (1 to kWaitMaxDevices) handles may have a
// block ready, or timeoutUs (at most kWaitMaxUs) has passed: 1 maybe
// ready, 0 time passed, -ENOSYS when the port cannot wait, or another
// negative errno when the wait failed (said once per run of failures,
// folded). Acquisition threads only, for handles they alone use.
int deviceWaitReady(const DeviceHandle* devices, int count, uint32_t timeoutUs);
