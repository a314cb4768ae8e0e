// The EFI system partition of an application run: a host directory behind
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL on a handle whose device path ends in a
// hard-drive node. Read-only unless made writable (writes are then EFI_WRITE_PROTECTED). Names are
// resolved inside the directory (see EspPath.h).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol/SimpleFileSystem.h"

namespace emu {

class Emulator;

class EspComponent {
 public:
  EspComponent(Emulator &emu, bool writable);
  ~EspComponent();
  EspComponent(const EspComponent &) = delete;
  EspComponent &operator=(const EspComponent &) = delete;

  // Opens DIR and installs the protocols; false (with PROBLEM) when DIR is no directory.
  bool Install(const std::string &dir, std::string *problem);
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t> &DevicePath() const { return devicePath_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem() { return &fs_; }
  size_t OpenFiles() const { return files_.size(); }
  // How often each member of the two protocols was called (the token calls counted together).
  const std::map<std::string_view, size_t> &Calls() const { return calls_; }

 private:
  struct File;
  File *Find(EFI_FILE_PROTOCOL *This);
  static void Called(std::string_view member);
  EFI_FILE_PROTOCOL *NewFile(int fd, std::vector<std::string> parts, bool isDir, bool write);

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                                   VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize,
                                   VOID *Buffer);
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                                  EFI_FILE_IO_TOKEN *);
  static EFI_STATUS EFIAPI TokenCall(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *);

  Emulator &emu_;
  bool writable_;
  int root_ = -1;
  EFI_HANDLE handle_ = nullptr;
  std::vector<uint8_t> devicePath_;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs_{};
  std::map<EFI_FILE_PROTOCOL *, std::unique_ptr<File>> files_;
  std::map<std::string_view, size_t> calls_;
};

}  // namespace emu
