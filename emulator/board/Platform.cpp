// The emulated platform's HOB list and first variables, from its description: what PEI would
// have handed over and what the variable store holds on a fresh machine.
#include <cstring>

#include "emulator/board/Boot.h"
#include "emulator/board/ImageSecurityPlatform.h"
#include "emulator/board/ThunderboltPlatform.h"

namespace dxe_emu {
namespace {

constexpr EFI_GUID kGlobalVariableGuid =
    EFI_GUID_VALUE(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kLoadOptionActive = 0x00000001;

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
  Append(option, static_cast<UINT16>(path.size()));
  for (char16_t c : description) Append(option, c);
  Append(option, char16_t{0});
  option.insert(option.end(), path.begin(), path.end());
  return option;
}

}  // namespace

void BuildHobList(BootContext &ctx) {
  emu::HobBuilder hobs;
  for (const FirmwareVolumeHob &fv : PlatformOf(ctx).firmwareVolumes) {
    hobs.AddFv(fv.base, fv.size);
    if (fv.name) hobs.AddFv2(fv.base, fv.size, *fv.name, *fv.file);
  }
  AddImageSecurityHobs(ctx, hobs);
  AddThunderboltHob(ctx, hobs);
  PlaceDriverVolume(ctx, hobs);
  (void)ctx.emu.InstallHobList(hobs);
}

void SeedVariables(BootContext &ctx) {
  emu::Emulator &emu = ctx.emu;
  const VariablesDescription &v = PlatformOf(ctx).variables;
  auto word = [](uint16_t value) { return std::vector<uint8_t>{uint8_t(value), uint8_t(value >> 8)}; };
  if (v.platformLangCodes) emu.PutVariable(u"PlatformLangCodes", kGlobalVariableGuid, kBsRt, Ascii(v.platformLangCodes->c_str()));
  if (v.platformLang) emu.PutVariable(u"PlatformLang", kGlobalVariableGuid, kNvBsRt, Ascii(v.platformLang->c_str()));
  if (v.timeout) emu.PutVariable(u"Timeout", kGlobalVariableGuid, kNvBsRt, word(*v.timeout));
  if (v.bootOrder) {
    std::vector<uint8_t> order;
    for (uint16_t n : *v.bootOrder) Append(order, n);
    emu.PutVariable(u"BootOrder", kGlobalVariableGuid, kNvBsRt, order);
  }
  PutBootOptions(emu, v.bootOptions);
  if (v.bootCurrent) emu.PutVariable(u"BootCurrent", kGlobalVariableGuid, kBsRt, word(*v.bootCurrent));
}

void PutBootOptions(emu::Emulator &emu, const std::vector<BootOptionDescription> &options) {
  for (const BootOptionDescription &b : options) {
    char16_t name[9];
    static const char kHex[] = "0123456789ABCDEF";
    std::u16string_view prefix = u"Boot";
    std::copy(prefix.begin(), prefix.end(), name);
    for (int i = 0; i < 4; ++i) name[4 + i] = kHex[(b.number >> (12 - 4 * i)) & 15];
    name[8] = 0;
    emu.PutVariable(name, kGlobalVariableGuid, kNvBsRt, LoadOption(b.description, b.path));
  }
}

}  // namespace dxe_emu
