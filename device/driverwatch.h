// device/driverwatch.h: the device layer's own view of the driver watch
// (driverwatch.cpp); the rest of the program sees the "Driver watch" part
// of device.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device.h"

// Operations of a WatchedCall besides the control codes.
constexpr uint32_t kWatchRead = 1;
constexpr uint32_t kWatchWait = 2;
constexpr uint32_t kWatchOpen = 3;

// Marks the calling thread as in a driver call for its lifetime, so that
// the watch thread can time it. A thread whose call was given up (stuck)
// never returns from the destructor.
class WatchedCall {
 public:
  WatchedCall(uint32_t op, DeviceHandle device);
  ~WatchedCall();
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

 private:
  void* slot_;
};

// The calling thread's guarded buffer of n bytes (contents unspecified),
// or null when no memory could be mapped.
uint8_t* watchControlBuffer(uint32_t n);
uint8_t* watchReadBuffer(uint32_t n);
// After the call: the bytes the driver wrote past the buffer (0: none);
// the guard is whole again.
size_t watchControlOverrun();
size_t watchReadOverrun();
// Counts and says an overrun of bytes past the size-byte buffer of what,
// and refuses the driver.
void watchOverrun(const char* what, DeviceHandle device, size_t bytes, uint32_t size);
