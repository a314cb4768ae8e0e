// The probe driver; KIT_PROBE_NAMESPACE names the copy being built.
#include "kit/Module.h"
#include "kit/Pcd.h"
#include "kit/StatusCode.h"
#include "tests/kit/probe/KitProbe.h"

namespace KIT_PROBE_NAMESPACE {
namespace {

EFI_HANDLE EFIAPI ProbeImageHandle() { return gImageHandle; }
EFI_SYSTEM_TABLE *EFIAPI ProbeSystemTable() { return gST; }
UINT32 EFIAPI ProbePcdGet32(UINTN TokenNumber) { return PcdGet32(TokenNumber); }
EFI_STATUS EFIAPI ProbeReportProgress(UINT32 Value) { return ReportStatusCode(EFI_PROGRESS_CODE, Value); }

// Has static storage because the firmware keeps the pointer, not a copy, after the entry returns.
// The initialisers follow the field order of KIT_PROBE_PROTOCOL.
KIT_PROBE_PROTOCOL mProbe = {ProbeImageHandle, ProbeSystemTable, ProbePcdGet32, ProbeReportProgress};

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  static const EFI_GUID kProbeGuid = KIT_PROBE_PROTOCOL_GUID;
  // A non-null handle makes the firmware add the protocol to the image's handle instead of
  // creating a new one.
  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallProtocolInterface(&Handle, &kProbeGuid, EFI_NATIVE_INTERFACE, &mProbe);
}

}  // namespace

EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The module set-up has to come first, since DriverEntry calls through gBS.
  return RunDriverEntry(DriverEntry, ImageHandle, SystemTable);
}

}  // namespace KIT_PROBE_NAMESPACE
