// Trace entries carry the image that was running when they were recorded.
#include <gtest/gtest.h>

#include "emulator/core/Emulator.h"

namespace {

TEST(TraceDriverTest, EntriesNameTheRunningImageAndNoneForThePlatform) {
  emu::Emulator emu;
  int imageA = 0, imageB = 0;  // stand-ins for image handles: only their identity matters here
  const EFI_HANDLE a = &imageA, b = &imageB;
  emu.SetOwnerName(a, "DriverA");
  emu.SetOwnerName(b, "DriverB");
  emu.Trace().Add(emu::kind::Note, "platform before");
  {
    emu::Emulator::OwnerScope inA(emu, a);
    emu.Trace().Add(emu::kind::Note, "in A");
    {
      emu::Emulator::OwnerScope inB(emu, b);
      emu.Trace().Add(emu::kind::Note, "in B");
    }
    emu.Trace().Add(emu::kind::Note, "back in A");
  }
  emu.Trace().Add(emu::kind::Note, "platform after");

  const auto notes = emu.Trace().Filter(emu::kind::Note);
  ASSERT_EQ(notes.size(), 5u);
  const char *expected[] = {"", "DriverA", "DriverB", "DriverA", ""};
  for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i].Driver, expected[i]) << notes[i].Text;
}

}  // namespace
