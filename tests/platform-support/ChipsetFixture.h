// A fresh emulated platform with the chipset model, for the pad and root-port library's tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "emulator/bus/Bus.h"
#include "emulator/components/chipset/Chipset.h"
#include "emulator/core/Emulator.h"
#include "platform-support/PlatformSupport.h"

namespace pstest {

namespace ps = PlatformSupport;

class ChipsetTest : public ::testing::Test {
 protected:
  // SetUp has already started a default platform, so a test that needs another configuration calls
  // this again. The old objects go in reverse order of construction, because the chipset was built
  // on the other two.
  void Start(emu::ChipsetConfig config = {}) {
    chipset_.reset();
    bus_.reset();
    emu_.reset();
    emu_ = std::make_unique<emu::Emulator>();
    bus_ = std::make_unique<emu::Bus>();
    chipset_ = std::make_unique<emu::Chipset>(*emu_, *bus_, config);
    // The library's cached variant outlives these objects and would otherwise carry over from the
    // previous platform.
    ps::ResetChipsetVariantCache();
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    chipset_.reset();
    bus_.reset();
    emu_.reset();
  }

  std::unique_ptr<emu::Emulator> emu_;
  std::unique_ptr<emu::Bus> bus_;
  std::unique_ptr<emu::Chipset> chipset_;
};

}  // namespace pstest
