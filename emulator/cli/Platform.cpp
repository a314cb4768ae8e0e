// The default emulated platform: what PEI would have handed over and what the variable store
// holds on a fresh machine.
#include <cstring>

#include "emulator/cli/Boot.h"
#include "emulator/cli/ImageSecurityPlatform.h"
#include "emulator/cli/ThunderboltPlatform.h"

namespace dxe_emu {
namespace {

constexpr EFI_GUID kGlobalVariableGuid =
    EFI_GUID_VALUE(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
constexpr EFI_GUID kRecoveryFvGuid =
    EFI_GUID_VALUE(0x2F1B3C47, 0x6E0D, 0x4A8B, 0x9C, 0x51, 0x7D, 0x22, 0xE4, 0x0A, 0xB3, 0x6F);
constexpr EFI_GUID kDxeFvFileGuid =
    EFI_GUID_VALUE(0x9E4A7C11, 0x52D8, 0x4F3B, 0xB0, 0x6E, 0x1C, 0x85, 0x3A, 0xF9, 0x27, 0xD4);

// Flash layout of the emulated platform (physical addresses of the boot device; not mapped).
constexpr uint64_t kFlashBase = 0xFF800000;
constexpr uint64_t kDxeFvBase = 0xFF900000, kDxeFvSize = 0x00400000;
constexpr uint64_t kRecoveryFvBase = 0xFFE00000, kRecoveryFvSize = 0x00200000;

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kLoadOptionActive = 0x00000001;

// The range ends one past the terminator, so the NUL is part of the data: "en" becomes 3 bytes.
std::vector<uint8_t> Ascii(const char *text) { return {text, text + std::strlen(text) + 1}; }

template <typename T>
void Append(std::vector<uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// EFI_LOAD_OPTION: Attributes, FilePathListLength, Description (UCS-2, NUL), FilePathList.
std::vector<uint8_t> LoadOption(std::u16string_view description, const std::vector<uint8_t> &path) {
  std::vector<uint8_t> option;
  Append(option, kLoadOptionActive);
  // Counts the path's bytes alone, without the description that comes between this field and the
  // path.
  Append(option, static_cast<UINT16>(path.size()));
  for (char16_t c : description) Append(option, c);
  Append(option, char16_t{0});
  option.insert(option.end(), path.begin(), path.end());
  return option;
}

}  // namespace

void BuildHobList(BootContext &ctx) {
  emu::HobBuilder hobs;
  hobs.AddFv(kFlashBase, 0x00800000)
      .AddFv(kDxeFvBase, kDxeFvSize)
      .AddFv2(kDxeFvBase, kDxeFvSize, kPlatformFvGuid, kDxeFvFileGuid)
      .AddFv(kRecoveryFvBase, kRecoveryFvSize)
      .AddFv2(kRecoveryFvBase, kRecoveryFvSize, kRecoveryFvGuid, kDxeFvFileGuid);
  AddImageSecurityHobs(ctx, hobs);
  AddThunderboltHob(ctx, hobs);
  PlaceDriverVolume(ctx, hobs);
  (void)ctx.emu.InstallHobList(hobs);
}

void SeedVariables(BootContext &ctx) {
  emu::Emulator &emu = ctx.emu;
  emu.PutVariable(u"PlatformLangCodes", kGlobalVariableGuid, kBsRt, Ascii("en-US;fr-FR"));
  emu.PutVariable(u"PlatformLang", kGlobalVariableGuid, kNvBsRt, Ascii("en-US"));
  emu.PutVariable(u"Timeout", kGlobalVariableGuid, kNvBsRt, {0x05, 0x00});
  emu.PutVariable(u"BootOrder", kGlobalVariableGuid, kNvBsRt, {0x01, 0x00});
  emu.PutVariable(u"Boot0001", kGlobalVariableGuid, kNvBsRt, LoadOption(u"Internal Shell", DriverDevicePath("Shell")));
  emu.PutVariable(u"BootCurrent", kGlobalVariableGuid, kBsRt, {0x01, 0x00});
}

}  // namespace dxe_emu
