#include "emulator/components/status-code/StatusCodeRecorder.h"

#include <cstdio>

#include "emulator/core/Emulator.h"

namespace emu {

namespace {
StatusCodeRecorder* gRecorder = nullptr;
constexpr EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
}  // namespace

StatusCodeRecorder::StatusCodeRecorder(Emulator& emu) : emu_(emu) {
  protocol_.ReportStatusCode = &StatusCodeRecorder::Report;
  gRecorder = this;
  RegisterGuidName(kStatusCodeGuid, "EFI_STATUS_CODE_RUNTIME_PROTOCOL");
}

StatusCodeRecorder::~StatusCodeRecorder() {
  // A newer recorder may have taken the pointer over, and it must keep receiving.
  if (gRecorder == this) gRecorder = nullptr;
}

EFI_STATUS StatusCodeRecorder::Install() {
  return emu_.InstallProtocolInterface(&handle_, &kStatusCodeGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

std::string StatusCodeRecorder::Describe(const StatusCodeReport& report) {
  char text[96];
  std::snprintf(text, sizeof text, "type=0x%08X value=0x%08X instance=%u", report.Type, report.Value,
                report.Instance);
  std::string out = text;
  out += " caller=" + (report.CallerId ? GuidToString(*report.CallerId) : std::string("none"));
  if (!report.Data.empty()) out += " data=" + std::to_string(report.Data.size()) + " bytes";
  return out;
}

EFI_STATUS EFIAPI StatusCodeRecorder::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                             const EFI_GUID* callerId, EFI_STATUS_CODE_DATA* data) {
  if (gRecorder == nullptr) return EFI_SUCCESS;
  StatusCodeReport report{type, value, instance, std::nullopt, {}};
  if (callerId != nullptr) report.CallerId = *callerId;
  if (data != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    report.Data.assign(bytes, bytes + data->HeaderSize + data->Size);
  }
  std::vector<TraceField> fields{{"type", uint64_t(report.Type)}, {"value", uint64_t(report.Value)},
                                 {"instance", uint64_t(report.Instance)},
                                 {"caller", report.CallerId ? GuidToString(*report.CallerId) : std::string()}};
  if (!report.Data.empty()) fields.push_back({"data_size", uint64_t(report.Data.size())});
  gRecorder->emu_.Trace().Add(kind::StatusCode, Describe(report), std::move(fields));
  gRecorder->reports_.push_back(std::move(report));
  return EFI_SUCCESS;
}

}  // namespace emu
