// Driver entry: find the HOB, copy the Setup options into the policy block, build and publish
// the NVS area, bring the controllers' security level in line with the HOB, and arm the
// End-of-DXE and ready-to-boot work.
#include "Guid/EventGroup.h"
#include "Guid/PlatformGuids.h"
#include "kit/Hob.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "thunderbolt/Thunderbolt.h"

namespace ThunderboltPlatformDxe {

// Runs once at driver load and leaves the rest of the work to event callbacks. The info HOB gates
// everything: without it the entry fails before touching any state. Setup options go into the
// policy block first, then the NVS area is built and published, and only then are Setup and
// SaSetup read again for the security work. That second half needs both variables and the policy
// protocol; if one is missing it is skipped, while what was already installed stays in place. The
// controller is asked for its level only when Setup disagrees with the HOB, and the answer is
// stored back in Setup.
const THUNDERBOLT_INFO_HOB *mThunderboltHob = nullptr;
UINT8 ProbeControllers = 0;
THUNDERBOLT_NVS_AREA_PROTOCOL mNvsAreaProtocol = {0};

namespace {

constexpr EFI_GUID kInfoHobGuid = THUNDERBOLT_INFO_HOB_GUID;
constexpr EFI_GUID kPolicyGuid = THUNDERBOLT_POLICY_PROTOCOL_GUID;
constexpr EFI_GUID kNvsAreaGuid = THUNDERBOLT_NVS_AREA_PROTOCOL_GUID;
constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
constexpr EFI_GUID kSaSetupGuid = SA_SETUP_VARIABLE_GUID;
constexpr EFI_GUID kEndOfDxeGuid = EFI_END_OF_DXE_EVENT_GROUP_GUID;
constexpr EFI_GUID kReadyToBootGuid = EFI_EVENT_GROUP_READY_TO_BOOT;

// One field of OptionBits: the low Width bits of a Setup byte, at Shift.
struct OPTION_BIT_FIELD {
  UINT16 SetupOffset;
  UINT8 Shift;
  UINT8 Width;
};

// The fields are contiguous and do not overlap, filling bits 0 to 19. Bits 18 and 19 are read back
// in the entry as the WaitForDevice argument, so moving that field means changing the shift there
// too.
constexpr OPTION_BIT_FIELD kOptionBitFields[] = {
    {0x4A9, 0, 3},  {0x4AC, 3, 1},  {0x4C9, 4, 1},  {0x4A5, 5, 1},  {0x4AB, 6, 1},  {0x4AD, 7, 1},
    {0x4B3, 8, 1},  {0x4B4, 9, 2},  {0x4CA, 11, 2}, {0x4B5, 13, 1}, {0x4CB, 14, 1}, {0x4CC, 15, 1},
    {0x521, 16, 1}, {0x522, 17, 1}, {0x4C8, 18, 2},
};

// Little-endian: bytes 0x34, 0x12 give 0x1234. Offset + 1 must also lie inside the buffer.
UINT16 SetupWord(const UINT8 *Setup, UINTN Offset) { return (UINT16)(Setup[Offset] | (Setup[Offset + 1] << 8)); }

THUNDERBOLT_POLICY_PROTOCOL *LocatePolicy() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kPolicyGuid, nullptr, &Interface))) return nullptr;
  return (THUNDERBOLT_POLICY_PROTOCOL *)Interface;
}

// Setup into Buffer (SETUP_VARIABLE_SIZE bytes, zeroed first so no stale byte is ever used). A
// variable that does not reach the highest byte read counts as unreadable.
EFI_STATUS ReadSetup(UINT8 *Buffer, UINT32 *Attributes, UINTN *Size) {
  ZeroMem(Buffer, SETUP_VARIABLE_SIZE);
  UINTN DataSize = SETUP_VARIABLE_SIZE;
  EFI_STATUS Status = gRT->GetVariable(SETUP_VARIABLE_NAME, &kSetupGuid, Attributes, &DataSize, Buffer);
  if (EFI_ERROR(Status)) return Status;
  // Offsets count from zero, so reaching byte 0x66D takes at least 0x66E bytes; a size equal to
  // the offset is still one short.
  if (DataSize <= SETUP_HIGHEST_OFFSET_READ) return EFI_NOT_FOUND;
  *Size = DataSize;
  return EFI_SUCCESS;
}

// One controller command to port Port alone (nothing is sent to a port whose Enabled byte is not 1).
UINT8 CommandOnePort(const THUNDERBOLT_INFO_HOB *Hob, const UINT8 PortEnabled[2], UINTN Port, BOOLEAN Set,
                     UINT32 WaitForDevice) {
  const UINT8 Only[2] = {Port == 0 ? PortEnabled[0] : (UINT8)0, Port == 1 ? PortEnabled[1] : (UINT8)0};
  return ThunderboltControllerCommand(Hob->ForcePowerDelay, Hob->SecurityLevel, Hob->KeepForcePower, Only, Set,
                                      WaitForDevice);
}

// Each port's own GET decides for its controller: a port that reads another level than the HOB's
// (or none) gets the SET and is read again, so one controller's answer never hides the other's. The
// GETs, then the SETs, then the GETs again go port 0 before port 1, as one command to both ports
// sends them. The level kept is the lowest one read at the end, so a controller left below the HOB
// level is what the platform records (and the downgrade rule sees); 0xFF only when no controller
// answered.
UINT8 BringControllersToLevel(const THUNDERBOLT_INFO_HOB *Hob, const UINT8 PortEnabled[2], UINT32 WaitForDevice) {
  UINT8 Read[2] = {0xFF, 0xFF};
  BOOLEAN Sent[2] = {FALSE, FALSE};
  for (UINTN Port = 0; Port < 2; ++Port) Read[Port] = CommandOnePort(Hob, PortEnabled, Port, FALSE, WaitForDevice);
  for (UINTN Port = 0; Port < 2; ++Port) {
    if (Read[Port] == Hob->SecurityLevel) continue;
    (void)CommandOnePort(Hob, PortEnabled, Port, TRUE, WaitForDevice);
    Sent[Port] = TRUE;
  }
  for (UINTN Port = 0; Port < 2; ++Port) {
    if (Sent[Port]) Read[Port] = CommandOnePort(Hob, PortEnabled, Port, FALSE, WaitForDevice);
  }
  return Read[0] < Read[1] ? Read[0] : Read[1];
}

}  // namespace

const THUNDERBOLT_INFO_HOB *FindThunderboltHob() {
  const VOID *Hob = GetFirstGuidHob(&kInfoHobGuid);
  // A record shorter than the fields read counts as missing: nothing is read past it.
  if (Hob == nullptr || GetGuidHobDataSize(Hob) < sizeof(THUNDERBOLT_INFO_HOB)) return nullptr;
  return (const THUNDERBOLT_INFO_HOB *)GetGuidHobData(Hob);
}

VOID ResetThunderboltState() {
  mThunderboltHob = nullptr;
  ProbeControllers = 0;
  mNvsAreaProtocol.Area = 0;
  ResetAcpiProtocolCache();
}

VOID FillPolicyFromSetup() {
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINTN Size = 0;
  // All three lookups come before the first write, so the policy is either filled completely or
  // left untouched.
  if (EFI_ERROR(ReadSetup(Setup, nullptr, &Size))) return;
  const THUNDERBOLT_INFO_HOB *Hob = FindThunderboltHob();
  if (Hob == nullptr) return;
  THUNDERBOLT_POLICY_PROTOCOL *Policy = LocatePolicy();
  if (Policy == nullptr) return;

  for (UINTN j = 0; j < 2; ++j) {
    THUNDERBOLT_PORT_OPTIONS &Port = Policy->PortOptions[j];
    Port.Option0 = Setup[0x4B8 + j];
    // Word options are two bytes apart per port and byte options one: port 1 reads its word at
    // 0x4BC but its Option0 at 0x4B9.
    Port.Option1 = SetupWord(Setup, 0x4BA + 2 * j);
    Port.Option3 = Setup[0x4C0 + j];
    Port.Option4 = SetupWord(Setup, 0x4C2 + 2 * j);
    Port.Option6 = Setup[0x4C6 + j];
    Port.Option7 = Setup[0x4BE + j];
    Port.Enabled = Hob->Port[j].Enabled;
    Port.RootPortType = Hob->Port[j].RootPortType;
    Port.RootPortNumber = Hob->Port[j].RootPortNumber;
  }

  // Starts from the current value so that bits 20 to 31, which no field covers, survive.
  UINT32 Bits = Policy->OptionBits;
  for (const OPTION_BIT_FIELD &Field : kOptionBitFields) {
    // For Shift 9 and Width 2 the mask is 0x600. A Setup byte of 5 shifts to 0xA00 and is cut to
    // 0x200, so an oversized value cannot spill into the neighbouring field.
    const UINT32 Mask = ((1U << Field.Width) - 1) << Field.Shift;
    Bits = (Bits & ~Mask) | (((UINT32)Setup[Field.SetupOffset] << Field.Shift) & Mask);
  }
  Policy->OptionBits = Bits;
  Policy->OptionWord4 = SetupWord(Setup, SETUP_OPTION_WORD4);
  // Bit 15 is forced on whatever Setup holds: 0x0012 becomes 0x8012.
  Policy->OptionWord6 = (UINT16)(SetupWord(Setup, SETUP_OPTION_WORD6) | 0x8000);
}

EFI_STATUS ThunderboltDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  mThunderboltHob = FindThunderboltHob();
  if (mThunderboltHob == nullptr) return EFI_NOT_FOUND;

  FillPolicyFromSetup();
  InitializeNvsArea();
  // The protocol is published only with an area behind it.
  if (mNvsAreaProtocol.Area != 0) {
    EFI_HANDLE Handle = nullptr;
    (void)gBS->InstallMultipleProtocolInterfaces(&Handle, &kNvsAreaGuid, &mNvsAreaProtocol, nullptr);
  }
  EFI_EVENT AcpiEvent = nullptr;
  (void)gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UpdateAcpiAtEndOfDxe, nullptr, &kEndOfDxeGuid, &AcpiEvent);

  UINT8 *SaSetup = (UINT8 *)AllocateZeroPool(SA_SETUP_VARIABLE_SIZE);
  if (SaSetup == nullptr) return EFI_SUCCESS;
  UINT8 *Setup = nullptr;
  UINT32 Attributes = 0;
  UINTN SetupSize = 0;
  UINTN SaSetupSize = SA_SETUP_VARIABLE_SIZE;
  UINT8 Downgrade = 0;
  THUNDERBOLT_POLICY_PROTOCOL *Policy = nullptr;
  const THUNDERBOLT_INFO_HOB *Hob = mThunderboltHob;

  if (EFI_ERROR(gRT->GetVariable(SA_SETUP_VARIABLE_NAME, &kSaSetupGuid, nullptr, &SaSetupSize, SaSetup))) goto Done;
  Setup = (UINT8 *)AllocateZeroPool(SETUP_VARIABLE_SIZE);
  if (Setup == nullptr) goto Done;
  if (EFI_ERROR(ReadSetup(Setup, &Attributes, &SetupSize))) goto Done;

  if (Setup[SETUP_PROBE_CONDITION_1] != 0 && Setup[SETUP_PROBE_CONDITION_2] != 0 &&
      Setup[SETUP_PROBE_CONDITION_3] != 0 && Setup[SETUP_PROBE_CONDITION_4] != 0 && Setup[SETUP_PROBE_ENABLE] != 0) {
    ProbeControllers = 1;
  }

  Policy = LocatePolicy();
  if (Policy == nullptr) goto Done;

  if (Hob->Port[0].Enabled == 1 || Hob->Port[1].Enabled == 1) {
    const UINT8 PortEnabled[2] = {Hob->Port[0].Enabled, Hob->Port[1].Enabled};
    if (Setup[SETUP_SECURITY_LEVEL] != Hob->SecurityLevel) {
      const UINT32 WaitForDevice = (Policy->OptionBits >> 18) & 3;
      Setup[SETUP_SECURITY_LEVEL] = BringControllersToLevel(Hob, PortEnabled, WaitForDevice);
      // Written back with the size and attributes it was read with, so nothing else changes.
      (void)gRT->SetVariable(SETUP_VARIABLE_NAME, &kSetupGuid, Attributes, SetupSize, Setup);
    }
    Downgrade = (Setup[SETUP_SECURITY_LEVEL] == 0 && Setup[SETUP_DOWNGRADE_MEASURED] == 0) ? 1 : 0;

    if (Setup[SETUP_BOOT_CHECK_NON_ZERO] != 0 || Setup[SETUP_BOOT_CHECK_EQUALS_ONE] == 1) {
      EFI_EVENT BootEvent = nullptr;
      (void)gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CheckBootDevice, nullptr, &kReadyToBootGuid, &BootEvent);
    }
  }

  if (SaSetup[SA_SETUP_DOWNGRADE_ARM] == 0 || Downgrade == 1) {
    SECURITY_EVENT_CONTEXT *Context = (SECURITY_EVENT_CONTEXT *)AllocateZeroPool(sizeof(SECURITY_EVENT_CONTEXT));
    if (Context == nullptr) goto Done;
    Context->SaSetupArm = SaSetup[SA_SETUP_DOWNGRADE_ARM];
    Context->MeasureDowngrade = Downgrade;
    EFI_EVENT SecurityEvent = nullptr;
    if (EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SecurityLevelEndOfDxe, Context, &kEndOfDxeGuid,
                                     &SecurityEvent))) {
      FreePool(Context);
    }
  }

Done:
  if (Setup != nullptr) FreePool(Setup);
  FreePool(SaSetup);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ThunderboltDxeEntry(ImageHandle, SystemTable);
}

}  // namespace ThunderboltPlatformDxe
