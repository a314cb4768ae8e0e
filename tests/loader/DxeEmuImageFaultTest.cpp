// Images whose own code faults (an undefined opcode, a breakpoint, a division by zero, a
// misaligned access under alignment checking), started by dxe-emu as a driver (boot) and as an
// application (run): the platform halts with a report naming the image, the offset and the
// instruction bytes, dxe-emu exits 1, and no signal ends it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/images/ImageBuilder.h"
#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using dxetest::ProgramRun;

struct FaultCase {
  const char *name;
  std::vector<uint8_t> code;  // at the entry point, offset 0x1000
  const char *halt;           // what the halt says after "<image> faulted at "
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

const FaultCase kCases[] = {
    {"Ud2", {0x0F, 0x0B}, "+0x1000 (invalid instruction, instruction 0F 0B"},
    {"Int3", {0x90, 0xCC, 0x90}, "+0x1001 (breakpoint, instruction CC 90"},
    // xor ecx, ecx; xor eax, eax; xor edx, edx; div ecx
    {"DivideByZero", {0x31, 0xC9, 0x31, 0xC0, 0x31, 0xD2, 0xF7, 0xF1}, "+0x1006 (division by zero, instruction F7 F1"},
    // pushfq; or qword [rsp], 0x40000 (EFLAGS.AC); popfq; mov eax, [rsp+1]
    {"Misaligned",
     {0x9C, 0x48, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D, 0x8B, 0x44, 0x24, 0x01},
     "+0x100A (misaligned access, instruction 8B 44 24 01"},
};

// A PE32+ image of one code section holding `code` (then ud2s) at its entry point.
std::vector<uint8_t> FaultingImage(const std::vector<uint8_t> &code, uint16_t subsystem) {
  fixtures::ImageSpec spec;
  spec.subsystem = subsystem;
  fixtures::SectionSpec text;
  text.name = ".text";
  text.characteristics = 0x60000020;  // code, executable, readable
  text.pointerToRawData = 0x200;
  spec.sections.push_back(text);
  std::vector<uint8_t> image = fixtures::BuildImage(spec);
  for (size_t i = 0; i < 0x200; i += 2) image[0x200 + i] = 0x0F, image[0x200 + i + 1] = 0x0B;
  std::copy(code.begin(), code.end(), image.begin() + 0x200);
  return image;
}

class DxeEmuImageFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dxe-emu-faults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(DxeEmuImageFaults, HaltThePlatformNamingImageOffsetAndBytes) {
  const FaultCase &c = GetParam();
  fs::create_directories(dir_ / "drivers");
  fixtures::WriteFile((dir_ / "drivers" / "ImageSecurityDxe.efi").string(), FaultingImage(c.code, 11));
  const ProgramRun boot = dxetest::RunCommand(
      "timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu boot --drivers " + (dir_ / "drivers").string(), true);
  EXPECT_EQ(boot.exitCode, 1) << boot.out;
  EXPECT_NE(boot.out.find("ImageSecurityDxe: halted the platform"), std::string::npos) << boot.out;
  EXPECT_NE(boot.out.find(std::string("ImageSecurityDxe faulted at ") + c.halt), std::string::npos) << boot.out;

  const std::string app = (dir_ / "Faulting.efi").string();
  fixtures::WriteFile(app, FaultingImage(c.code, 10));
  const ProgramRun run = dxetest::RunCommand("timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu run " + app, true);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find(std::string("ended: the platform halted (Faulting.efi faulted at ") + c.halt),
            std::string::npos)
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, DxeEmuImageFaults, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Code that jumps into pool it allocated (ud2 written there) faults in emulated memory outside
// every image: guest memory all the same, so the platform halts instead of dxe-emu dying.
TEST_F(DxeEmuImageFaults, CodeInPoolOutsideEveryImageHaltsThePlatform) {
  const std::vector<uint8_t> code = {
      0x48, 0x83, 0xEC, 0x38,              // sub rsp, 0x38
      0x48, 0x8B, 0x42, 0x60,              // mov rax, [rdx+0x60]       SystemTable->BootServices
      0xB9, 0x04, 0x00, 0x00, 0x00,        // mov ecx, 4                EfiBootServicesData
      0xBA, 0x10, 0x00, 0x00, 0x00,        // mov edx, 16
      0x4C, 0x8D, 0x44, 0x24, 0x28,        // lea r8, [rsp+0x28]
      0xFF, 0x50, 0x40,                    // call [rax+0x40]           AllocatePool
      0x48, 0x8B, 0x44, 0x24, 0x28,        // mov rax, [rsp+0x28]
      0x66, 0xC7, 0x00, 0x0F, 0x0B,        // mov word [rax], ud2
      0xFF, 0xE0,                          // jmp rax
  };
  const std::string app = (dir_ / "Jumper.efi").string();
  fixtures::WriteFile(app, FaultingImage(code, 10));
  const ProgramRun run = dxetest::RunCommand("timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu run " + app, true);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("ended: the platform halted (code at 0x"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", in emulated memory outside every image, faulted (invalid instruction)"), std::string::npos)
      << run.out;
}

// A misloaded driver: its entry installs two protocols, the first GUID and block (at most 16 bytes)
// and the second (at most 80), each on a handle of its own, and returns EFI_SUCCESS.
// With firstAt, the first protocol's interface pointer is that address instead of its block.
std::vector<uint8_t> TwoProtocolsImage(const std::array<uint8_t, 16> &guid1, const std::vector<uint8_t> &block1,
                                       const std::array<uint8_t, 16> &guid2, const std::vector<uint8_t> &block2,
                                       std::optional<uint32_t> firstAt = std::nullopt) {
  std::vector<uint8_t> code = {
      0x48, 0x83, 0xEC, 0x38,                                // sub rsp, 0x38
      0x48, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x00, 0x00,  // mov qword [rsp+0x30], 0   (the handle)
      0x48, 0x8B, 0x42, 0x60,                                // mov rax, [rdx+0x60]        BootServices
      0x48, 0x89, 0x44, 0x24, 0x28,                          // mov [rsp+0x28], rax
      0x48, 0x8D, 0x4C, 0x24, 0x30,                          // lea rcx, [rsp+0x30]
      0x48, 0x8D, 0x15, 0xDE, 0x00, 0x00, 0x00,              // lea rdx, [rip+...]         first GUID at 0x1100
      0x45, 0x31, 0xC0,                                      // xor r8d, r8d               EFI_NATIVE_INTERFACE
      0x4C, 0x8D, 0x0D, 0xE4, 0x00, 0x00, 0x00,              // lea r9, [rip+...]          its block at 0x1110
      0xFF, 0x90, 0x80, 0x00, 0x00, 0x00,                    // call [rax+0x80]            InstallProtocolInterface
      0x48, 0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x00, 0x00,  // mov qword [rsp+0x30], 0
      0x48, 0x8B, 0x44, 0x24, 0x28,                          // mov rax, [rsp+0x28]
      0x48, 0x8D, 0x4C, 0x24, 0x30,                          // lea rcx, [rsp+0x30]
      0x48, 0x8D, 0x15, 0xD4, 0x00, 0x00, 0x00,              // lea rdx, [rip+...]         second GUID at 0x1120
      0x45, 0x31, 0xC0,                                      // xor r8d, r8d
      0x4C, 0x8D, 0x0D, 0xEA, 0x00, 0x00, 0x00,              // lea r9, [rip+...]          its block at 0x1140
      0xFF, 0x90, 0x80, 0x00, 0x00, 0x00,                    // call [rax+0x80]
      0x48, 0x83, 0xC4, 0x38,                                // add rsp, 0x38
      0x31, 0xC0,                                            // xor eax, eax
      0xC3,                                                  // ret
  };
  if (firstAt) {
    // mov r9, imm32 (sign-extended) in place of the first lea r9: the same seven bytes.
    const uint8_t mov[7] = {0x49, 0xC7, 0xC1, uint8_t(*firstAt), uint8_t(*firstAt >> 8), uint8_t(*firstAt >> 16),
                            uint8_t(*firstAt >> 24)};
    std::copy(std::begin(mov), std::end(mov), code.begin() + 0x25);
  }
  code.resize(0x190, 0);
  std::copy(guid1.begin(), guid1.end(), code.begin() + 0x100);
  std::copy(block1.begin(), block1.end(), code.begin() + 0x110);
  std::copy(guid2.begin(), guid2.end(), code.begin() + 0x120);
  std::copy(block2.begin(), block2.end(), code.begin() + 0x140);
  return FaultingImage(code, 11);
}

// `count` members at 0x41414141, after `skip` bytes.
std::vector<uint8_t> BogusMembers(size_t count, size_t skip = 0) {
  std::vector<uint8_t> block(skip, 0);
  for (size_t i = 0; i < count; ++i) block.insert(block.end(), {0x41, 0x41, 0x41, 0x41, 0, 0, 0, 0});
  return block;
}

constexpr std::array<uint8_t, 16> kAcpiTableGuid = {0xDD, 0x6B, 0xE0, 0xFF, 0x07, 0x61, 0xA6, 0x46,
                                                    0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C};
constexpr std::array<uint8_t, 16> kAcpiSdtGuid = {0x8E, 0x08, 0x97, 0xEB, 0xDF, 0xCF, 0xC6, 0x49,
                                                  0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86};
constexpr std::array<uint8_t, 16> kSecurity2Guid = {0x58, 0x2F, 0xAB, 0x94, 0x38, 0x14, 0xF1, 0x4E,
                                                    0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68};
constexpr std::array<uint8_t, 16> kSmartHookGuid = {0x4F, 0xBD, 0x01, 0x94, 0x00, 0x1A, 0x90, 0x49,
                                                    0xAB, 0x56, 0xDA, 0xF0, 0xE4, 0xE3, 0x48, 0xDE};

// A misloaded AcpiTableDxe that installs the ACPI table and SDT protocols with every member at
// 0x41414141: dxe-emu checks the pointers before it calls through them and never does.
TEST_F(DxeEmuImageFaults, UnusableAcpiProtocolsAreNotCalled) {
  fs::create_directories(dir_ / "drivers");
  fixtures::WriteFile((dir_ / "drivers" / "AcpiTableDxe.efi").string(),
                      TwoProtocolsImage(kAcpiTableGuid, BogusMembers(2), kAcpiSdtGuid, BogusMembers(9, 8)));

  const ProgramRun acpi = dxetest::RunCommand("timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu acpi --drivers " +
                                                  (dir_ / "drivers").string() + " --find '\\TNVB'",
                                              true);
  EXPECT_EQ(acpi.exitCode, 1) << acpi.out;
  EXPECT_NE(acpi.out.find("dxe-emu acpi: AcpiTableDxe did not start: EFI_SUCCESS (EFI_ACPI_TABLE_PROTOCOL.InstallAcpiTable "
                          "at 0x41414141 lies in no loaded image)"),
            std::string::npos)
      << acpi.out;
  const ProgramRun boot = dxetest::RunCommand(
      "timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu boot --drivers " + (dir_ / "drivers").string(), true);
  EXPECT_GE(boot.exitCode, 0) << boot.out;
  EXPECT_LE(boot.exitCode, 2) << boot.out;
  EXPECT_NE(boot.out.find("EFI_ACPI_TABLE_PROTOCOL.InstallAcpiTable at 0x41414141 lies in no loaded image: no tables "
                          "installed"),
            std::string::npos)
      << boot.out;
}

// A misloaded ImageSecurityDxe (verify-image calls its FileAuthentication) and StorageHealthDxe
// (the storage buses call its hook): neither is called.
TEST_F(DxeEmuImageFaults, UnusableSecurityAndStorageHooksAreNotCalled) {
  fs::create_directories(dir_ / "security");
  fixtures::WriteFile((dir_ / "security" / "ImageSecurityDxe.efi").string(),
                      TwoProtocolsImage(kSecurity2Guid, BogusMembers(1), kSecurity2Guid, BogusMembers(1)));
  const std::string image = (dir_ / "small.efi").string();
  fixtures::WriteFile(image, FaultingImage({0xC3}, 10));
  const ProgramRun verify = dxetest::RunCommand(
      "timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu verify-image " + image + " --drivers " + (dir_ / "security").string(),
      true);
  EXPECT_EQ(verify.exitCode, 2) << verify.out;
  EXPECT_NE(verify.out.find("dxe-emu verify-image: the driver installed an unusable EFI_SECURITY2_ARCH_PROTOCOL: "
                            "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication at 0x41414141 lies in no loaded image"),
            std::string::npos)
      << verify.out;

  // The protocol's block itself outside the platform's memory is not read either.
  fs::create_directories(dir_ / "nowhere");
  fixtures::WriteFile((dir_ / "nowhere" / "ImageSecurityDxe.efi").string(),
                      TwoProtocolsImage(kSecurity2Guid, {}, kSecurity2Guid, BogusMembers(1), 0x10));
  const ProgramRun nowhere = dxetest::RunCommand(
      "timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu verify-image " + image + " --drivers " + (dir_ / "nowhere").string(),
      true);
  EXPECT_EQ(nowhere.exitCode, 2) << nowhere.out;
  EXPECT_NE(nowhere.out.find("dxe-emu verify-image: the driver installed an unusable EFI_SECURITY2_ARCH_PROTOCOL: "
                             "EFI_SECURITY2_ARCH_PROTOCOL at 0x10 lies outside the platform's memory"),
            std::string::npos)
      << nowhere.out;

  fs::create_directories(dir_ / "storage");
  std::vector<uint8_t> hook = BogusMembers(3);
  hook.push_back(1);  // HookReady
  hook.resize(32, 0);
  fixtures::WriteFile((dir_ / "storage" / "StorageHealthDxe.efi").string(),
                      TwoProtocolsImage(std::array<uint8_t, 16>{0x11, 0x11, 0x11, 0x11}, std::vector<uint8_t>(16, 0),
                                        kSmartHookGuid, hook));
  const ProgramRun boot = dxetest::RunCommand(
      "timeout 120 " DXE_BINARY_DIR "/emulator/dxe-emu boot --trace --drivers " + (dir_ / "storage").string(), true);
  EXPECT_GE(boot.exitCode, 0) << boot.out;
  EXPECT_LE(boot.exitCode, 2) << boot.out;
  EXPECT_NE(boot.out.find("hook not used: SMART_CHECK_HOOK_PROTOCOL.InstallSmartInterface at 0x41414141 lies in no "
                          "loaded image"),
            std::string::npos)
      << boot.out.substr(0, 4000);
}

}  // namespace
