// An initial RAM disk for a kernel's EFI stub: EFI_LOAD_FILE2_PROTOCOL on a handle whose device
// path is the vendor media node of LINUX_EFI_INITRD_MEDIA_GUID and the end node, serving the bytes
// it was given. LoadFile with BootPolicy FALSE and the end node as the remaining path: a NULL or too
// small buffer learns the size (EFI_BUFFER_TOO_SMALL), a large enough one gets the file.
#pragma once
#include <cstdint>
#include <vector>

#include "Protocol/LoadFile2.h"
#include "emulator/components/app-protocols/CallLog.h"

namespace emu {

class Emulator;

class InitrdLoadFile2Component {
 public:
  explicit InitrdLoadFile2Component(Emulator &emu);
  ~InitrdLoadFile2Component();
  InitrdLoadFile2Component(const InitrdLoadFile2Component &) = delete;
  InitrdLoadFile2Component &operator=(const InitrdLoadFile2Component &) = delete;

  EFI_STATUS Install(std::vector<uint8_t> initrd);
  EFI_HANDLE Handle() const { return handle_; }
  EFI_LOAD_FILE2_PROTOCOL *Protocol() { return &protocol_; }
  uint64_t Size() const { return initrd_.size(); }
  // Whether a LoadFile call handed the whole file over.
  bool Delivered() const { return delivered_; }
  const std::map<std::string, size_t> &Calls() const { return log_.Calls(); }

 private:
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

  Emulator &emu_;
  CallLog log_;
  EFI_LOAD_FILE2_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<uint8_t> initrd_;
  std::vector<uint8_t> devicePath_;
  bool delivered_ = false;
};

}  // namespace emu
