#include <gtest/gtest.h>

#include <vector>

#include "emulator/components/app-protocols/InitrdLoadFile2.h"
#include "emulator/core/Emulator.h"

namespace {

// The way a kernel's EFI stub finds its initrd: LocateDevicePath of LoadFile2 with the vendor
// media path, then LoadFile on what remains (the end node).
TEST(InitrdTest, TheStubsLookupFindsItAndTheSizeProbeComesFirst) {
  emu::Emulator emu;
  emu::InitrdLoadFile2Component initrd(emu);
  const std::vector<uint8_t> bytes = {'0', '7', '0', '7', '0', '1', 0, 0xFF, 42};
  ASSERT_EQ(initrd.Install(bytes), EFI_SUCCESS);
  const uint8_t wanted[] = {0x04, 0x03, 20,   0,    0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                            0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 4,    0};
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(wanted));
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(emu.LocateDevicePath(&gEfiLoadFile2ProtocolGuid, &path, &handle), EFI_SUCCESS);
  EXPECT_EQ(handle, initrd.Handle());
  EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE);
  EFI_LOAD_FILE2_PROTOCOL *lf = nullptr;
  ASSERT_EQ(emu.HandleProtocol(handle, &gEfiLoadFile2ProtocolGuid, reinterpret_cast<VOID **>(&lf)), EFI_SUCCESS);

  UINTN size = 0;
  EXPECT_EQ(lf->LoadFile(lf, path, FALSE, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, bytes.size());
  std::vector<uint8_t> buffer(bytes.size() + 4, 0xEE);
  size = bytes.size() - 1;
  EXPECT_EQ(lf->LoadFile(lf, path, FALSE, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing is written into a buffer too small";
  EXPECT_FALSE(initrd.Delivered());
  size = buffer.size();
  ASSERT_EQ(lf->LoadFile(lf, path, FALSE, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(size)), bytes);
  EXPECT_EQ(buffer[size], 0xEE);
  EXPECT_TRUE(initrd.Delivered());
  EXPECT_EQ(initrd.Calls().at("EFI_LOAD_FILE2_PROTOCOL LoadFile"), 3u);
  EXPECT_TRUE(emu.Trace().Contains("load-file2", "EFI_LOAD_FILE2_PROTOCOL.LoadFile 0 bytes NULL buffer -> EFI_BUFFER_TOO_SMALL"));
}

TEST(InitrdTest, RefusesWhatLoadFile2DoesNotTake) {
  emu::Emulator emu;
  emu::InitrdLoadFile2Component initrd(emu);
  ASSERT_EQ(initrd.Install({1, 2, 3}), EFI_SUCCESS);
  EFI_LOAD_FILE2_PROTOCOL *lf = initrd.Protocol();
  uint8_t end[] = {0x7F, 0xFF, 4, 0};
  uint8_t more[] = {0x04, 0x04, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  auto *endPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end);
  uint8_t buffer[8];
  UINTN size = sizeof buffer;
  struct Case {
    EFI_LOAD_FILE2_PROTOCOL *self;
    EFI_DEVICE_PATH_PROTOCOL *path;
    BOOLEAN bootPolicy;
    UINTN *size;
    EFI_STATUS status;
  } cases[] = {
      {lf, endPath, TRUE, &size, EFI_UNSUPPORTED},
      {lf, nullptr, FALSE, &size, EFI_INVALID_PARAMETER},
      {lf, endPath, FALSE, nullptr, EFI_INVALID_PARAMETER},
      {nullptr, endPath, FALSE, &size, EFI_INVALID_PARAMETER},
      {lf, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(more), FALSE, &size, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) EXPECT_EQ(lf->LoadFile(c.self, c.path, c.bootPolicy, c.size, buffer), c.status);
  EXPECT_FALSE(initrd.Delivered());
}

}  // namespace
