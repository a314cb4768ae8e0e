// The platform's status code runtime protocol: every report is kept and traced (kind::StatusCode).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/StatusCode.h"

namespace emu {

class Emulator;

struct StatusCodeReport {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  std::optional<EFI_GUID> CallerId;
  std::vector<uint8_t> Data;  // the extended data record, header included; empty without one
};

// One recorder at a time (the protocol has no interface pointer). Install puts the protocol on a
// new handle; the destructor stops recording (the emulator owns the handle).
class StatusCodeRecorder {
 public:
  explicit StatusCodeRecorder(Emulator& emu);
  ~StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder&) = delete;
  StatusCodeRecorder& operator=(const StatusCodeRecorder&) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<StatusCodeReport>& Reports() const { return reports_; }
  // "type=0x90000002 value=0x03050007 instance=0 caller=F80697E9-..." as traced.
  static std::string Describe(const StatusCodeReport& report);

 private:
  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                  const EFI_GUID* callerId, EFI_STATUS_CODE_DATA* data);
  Emulator& emu_;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<StatusCodeReport> reports_;
};

}  // namespace emu
