// Linked into every test program (tests/CMakeLists.txt): installs the violation handler that
// fails the running test.
#include "tests/support/StrictPlatform.h"

#include <gtest/gtest.h>

namespace {

void FailTheTest(const std::string &text) { ADD_FAILURE() << "platform rule broken: " << text; }

class StrictPlatform : public ::testing::Environment {
 public:
  void SetUp() override { emu::Emulator::SetViolationHandler(FailTheTest); }
  void TearDown() override { emu::Emulator::SetViolationHandler({}); }
};

[[maybe_unused]] ::testing::Environment *const gStrictPlatform =
    ::testing::AddGlobalTestEnvironment(new StrictPlatform);

}  // namespace
