// tests/crate_fixture.h: a test with the simulated crate behind the driver
// port, the device layer and board control reset before and after it.
#pragma once

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "sim/sim.h"
#include "tests/testsupport.h"

class SimCrateTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    resetBoards();
    deviceSetPort(simPort());
  }
  void TearDown() override {
    resetBoards();
    deviceSetPort(nullptr);
    ZividaHomeTest::TearDown();
  }

 private:
  static void resetBoards() {
    deviceResetForTest();
    simResetForTest();
    boardControlResetForTest();
  }
};
