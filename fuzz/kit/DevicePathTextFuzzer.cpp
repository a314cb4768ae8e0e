// The first byte picks the input's meaning: bit 0 set, the rest is device path bytes; clear, the
// rest is text (bit 1 set: one character per byte; clear: UTF-16LE). Checks, beyond the
// sanitizers: the parser answers EFI_SUCCESS with a valid path or EFI_INVALID_PARAMETER; every
// path it returns prints; and a printed text that parses prints the same text again.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/DevicePath.h"
#include "kit/DevicePathText.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/String.h"

namespace {

EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS EFIAPI Free(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Prints Path in one mode; when that text parses, the parsed path prints the same text.
void PrintedTextIsStable(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN Shortcuts) {
  CHAR16 *Text = ConvertDevicePathToText(Path, DisplayOnly, Shortcuts);
  Check(Text != nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Parsed = nullptr;
  EFI_STATUS Status = DevicePathFromText(Text, &Parsed);
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
  // The display-only text leaves fields out and may read back as other fields, so only the full
  // texts must come back unchanged.
  if (Status == EFI_SUCCESS && !DisplayOnly) {
    CHAR16 *Again = ConvertDevicePathToText(Parsed, DisplayOnly, Shortcuts);
    Check(Again != nullptr && StrCmp(Again, Text) == 0);
    FreePool(Again);
  }
  FreePool(Parsed);
  FreePool(Text);
}

void PrintAllModes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  PrintedTextIsStable(Path, FALSE, TRUE);
  PrintedTextIsStable(Path, FALSE, FALSE);
  PrintedTextIsStable(Path, TRUE, TRUE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static EFI_BOOT_SERVICES bs;
  static EFI_SYSTEM_TABLE st;
  if (gBS == nullptr) {
    bs.AllocatePool = Allocate;
    bs.FreePool = Free;
    st.BootServices = &bs;
    ModuleSetup(reinterpret_cast<EFI_HANDLE>(0x1000), &st);
  }
  if (size < 1 || size > 0x20000) return 0;
  uint8_t mode = data[0];
  const uint8_t *rest = data + 1;
  size_t length = size - 1;
  if ((mode & 1) != 0) {
    // Exact-size copy: any read past the path is a sanitizer report.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length == 0 ? 1 : length]);
    std::memcpy(bytes.get(), rest, length);
    auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.get());
    // The printer takes no size, so only paths that end within the buffer are given to it.
    if (length >= 4 && IsDevicePathValid(path, length)) {
      PrintAllModes(path);
    }
    return 0;
  }
  std::vector<CHAR16> text;
  if ((mode & 2) != 0) {
    for (size_t i = 0; i < length; ++i) text.push_back(rest[i]);
  } else {
    for (size_t i = 0; i + 1 < length; i += 2) text.push_back((CHAR16)(rest[i] | (rest[i + 1] << 8)));
  }
  // The parser reads to the first NUL, as a caller's string would end there.
  text.push_back(0);
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  EFI_STATUS status = DevicePathFromText(text.data(), &path);
  Check(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER);
  if (status != EFI_SUCCESS) {
    Check(path == nullptr);
    return 0;
  }
  Check(IsDevicePathValid(path, 0));
  PrintAllModes(path);
  FreePool(path);
  return 0;
}
