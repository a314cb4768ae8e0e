// THUNDERBOLT_INFO_HOB: the GUID extension HOB in which the earlier boot phase describes the two
// possible Thunderbolt ports. Only the fields this system reads are named; the rest are reserved.
// Offsets are from the first byte after the 24-byte EFI_HOB_GUID_TYPE header.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"

#define THUNDERBOLT_ROOT_PORT_TYPE_CHIPSET 1
#define THUNDERBOLT_ROOT_PORT_TYPE_PROCESSOR 2

struct THUNDERBOLT_PORT_INFO {
  UINT8 Enabled;  // 1: the port carries a controller; any other value: ignored
  UINT8 RootPortType;
  UINT8 RootPortNumber;  // 1-based within its type
  UINT32 ForcePowerPad;  // PAD_ID of the pad that drives the controller's force-power input
  UINT8 ForcePowerActiveLevel;
  UINT8 Reserved8[3];
  UINT32 AslData1;
  UINT32 MethodName;  // four ACPI name characters
  UINT8 RenameMethod;
  UINT8 Reserved20[3];
  UINT32 AslData2;
  UINT8 AslData3;
  UINT8 Reserved28[16];
} PACKED;
static_assert(sizeof(THUNDERBOLT_PORT_INFO) == 44);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, RootPortType) == 1);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, RootPortNumber) == 2);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, ForcePowerPad) == 3);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, ForcePowerActiveLevel) == 7);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, AslData1) == 11);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, MethodName) == 15);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, RenameMethod) == 19);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, AslData2) == 23);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_INFO, AslData3) == 27);

// The data part of the HOB, as far as this system reads it.
struct THUNDERBOLT_INFO_HOB {
  UINT8 Reserved0[2];
  UINT8 KeepForcePower;
  UINT16 ForcePowerDelay;  // milliseconds
  UINT8 Port1RenameInhibit;
  UINT8 Reserved6;
  UINT8 SecurityLevel;
  UINT8 Reserved8[4];
  THUNDERBOLT_PORT_INFO Port[2];
} PACKED;
static_assert(sizeof(THUNDERBOLT_INFO_HOB) == 100);
static_assert(__builtin_offsetof(THUNDERBOLT_INFO_HOB, KeepForcePower) == 0x02);
static_assert(__builtin_offsetof(THUNDERBOLT_INFO_HOB, ForcePowerDelay) == 0x03);
static_assert(__builtin_offsetof(THUNDERBOLT_INFO_HOB, Port1RenameInhibit) == 0x05);
static_assert(__builtin_offsetof(THUNDERBOLT_INFO_HOB, SecurityLevel) == 0x07);
static_assert(__builtin_offsetof(THUNDERBOLT_INFO_HOB, Port) == 0x0C);
static_assert(__builtin_offsetof(THUNDERBOLT_INFO_HOB, Port) + sizeof(THUNDERBOLT_PORT_INFO) == 0x38);
