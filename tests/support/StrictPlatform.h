// The emulated platform is strict in every test program: a service used against its rules (above
// the TPL it allows, memory changed in an ExitBootServices notification, a boot service after
// ExitBootServices, ...) fails the running test with the call and the image named. A test that
// breaks a rule on purpose holds an ExpectViolations and checks emu.Violations() itself.
#pragma once
#include <utility>

#include "emulator/core/Emulator.h"

namespace dxetest {

class ExpectViolations {
 public:
  ExpectViolations() : previous_(emu::Emulator::SetViolationHandler({})) {}
  ~ExpectViolations() { emu::Emulator::SetViolationHandler(std::move(previous_)); }
  ExpectViolations(const ExpectViolations &) = delete;
  ExpectViolations &operator=(const ExpectViolations &) = delete;

 private:
  emu::ViolationHandler previous_;
};

}  // namespace dxetest
