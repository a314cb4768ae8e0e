// GUIDs of this platform that no UEFI or PI specification defines: the platform's setup
// variables, the outside components the drivers locate or wait for (their interfaces are
// declared where they are used), and the protocols, tables, HOBs and package lists of this
// system's own drivers.
#pragma once
#include "Uefi/BaseTypes.h"

// Platform setup variables; each is always read with a buffer of exactly its size.
#define SETUP_VARIABLE_GUID EFI_GUID_VALUE(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9)
// The macro form serves as an initialiser, while this object has an address to pass to firmware
// services. GUIDs are matched by their 16 bytes, not by address, so a copy built from the macro
// works equally well.
inline constexpr EFI_GUID gSetupVariableGuid = SETUP_VARIABLE_GUID;
#define SA_SETUP_VARIABLE_GUID \
  EFI_GUID_VALUE(0x72C5E28C, 0x7783, 0x43A1, 0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4)
inline constexpr EFI_GUID gSaSetupVariableGuid = SA_SETUP_VARIABLE_GUID;
// UEFI identifies a variable by name and vendor GUID together, and names are case-sensitive, so
// this name finds the variable only when paired with gSetupVariableGuid.
#define SETUP_VARIABLE_NAME u"Setup"
// Counts bytes. GetVariable fails with EFI_BUFFER_TOO_SMALL if the stored variable is longer than
// the buffer, and succeeds with a smaller returned size if it is shorter, so this number must
// change together with the variable's layout.
#define SETUP_VARIABLE_SIZE 2267
#define SA_SETUP_VARIABLE_NAME u"SaSetup"
// Like 2267 this is odd, and sizeof is a multiple of a type's alignment, so a structure that
// covers either variable exactly must have alignment 1.
#define SA_SETUP_VARIABLE_SIZE 543

// Image security.
#define IMAGE_SECURITY_CALLER_ID_GUID \
  EFI_GUID_VALUE(0xF80697E9, 0x7FD6, 0x4665, 0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC)
inline constexpr EFI_GUID gImageSecurityCallerIdGuid = IMAGE_SECURITY_CALLER_ID_GUID;
// Guid/ImageSecurity.h defines this macro and the caller id macro too. A repeated #define is
// accepted only with identical tokens, so change both headers together.
#define PLATFORM_LOAD_FILE_MEDIA_GUID \
  EFI_GUID_VALUE(0x5023B95C, 0xDB26, 0x429B, 0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12)
inline constexpr EFI_GUID gPlatformLoadFileMediaGuid = PLATFORM_LOAD_FILE_MEDIA_GUID;
#define FIRMWARE_REGION_TABLE_GUID \
  EFI_GUID_VALUE(0x00781CA1, 0x5DE3, 0x405F, 0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84)
inline constexpr EFI_GUID gFirmwareRegionTableGuid = FIRMWARE_REGION_TABLE_GUID;
#define DEVICE_CONNECT_POLICY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x38D65EC3, 0x8F39, 0x4660, 0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75)
// A protocol GUID carries no type: the lookup yields an untyped pointer, so the interface a caller
// declares must match what the producer installed.
inline constexpr EFI_GUID gDeviceConnectPolicyProtocolGuid = DEVICE_CONNECT_POLICY_PROTOCOL_GUID;
#define IMAGE_VERIFICATION_READY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x3AA83745, 0x9454, 0x4F7A, 0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E)
inline constexpr EFI_GUID gImageVerificationReadyProtocolGuid = IMAGE_VERIFICATION_READY_PROTOCOL_GUID;
#define SIGNATURE_SERVICES_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x5F87BA17, 0x957D, 0x433D, 0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99)
inline constexpr EFI_GUID gSignatureServicesProtocolGuid = SIGNATURE_SERVICES_PROTOCOL_GUID;
#define IMAGE_MEASUREMENT_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x8C4C9A41, 0xBF56, 0x4627, 0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C)
inline constexpr EFI_GUID gImageMeasurementProtocolGuid = IMAGE_MEASUREMENT_PROTOCOL_GUID;
#define IMAGE_AUTHORITY_TABLE_GUID \
  EFI_GUID_VALUE(0x6683D10C, 0xCF6E, 0x4914, 0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7)
// Key of the configuration table entry that points to an IMAGE_AUTHORITY_TABLE. The system table
// holds one entry per GUID, so installing again under this GUID replaces the earlier pointer.
inline constexpr EFI_GUID gImageAuthorityTableGuid = IMAGE_AUTHORITY_TABLE_GUID;

// Thunderbolt.
#define THUNDERBOLT_INFO_HOB_GUID \
  EFI_GUID_VALUE(0x74A81EAA, 0x033C, 0x4783, 0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7)
// Compared with the name in a GUID extension HOB. The THUNDERBOLT_INFO_HOB data starts 24 bytes
// into the HOB: 8 bytes of generic header, then these 16.
inline constexpr EFI_GUID gThunderboltInfoHobGuid = THUNDERBOLT_INFO_HOB_GUID;
#define THUNDERBOLT_POLICY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x196BF9E3, 0x20D7, 0x4B7B, 0x89, 0xF9, 0x31, 0xC2, 0x72, 0x08, 0xC9, 0xB9)
inline constexpr EFI_GUID gThunderboltPolicyProtocolGuid = THUNDERBOLT_POLICY_PROTOCOL_GUID;
#define THUNDERBOLT_NVS_AREA_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x4D6A54D1, 0xCD56, 0x47F3, 0x93, 0x6E, 0x7E, 0x51, 0xD9, 0x31, 0x15, 0x4F)
inline constexpr EFI_GUID gThunderboltNvsAreaProtocolGuid = THUNDERBOLT_NVS_AREA_PROTOCOL_GUID;

// Storage health.
#define SMART_CHECK_HOOK_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x9401BD4F, 0x1A00, 0x4990, 0xAB, 0x56, 0xDA, 0xF0, 0xE4, 0xE3, 0x48, 0xDE)
inline constexpr EFI_GUID gSmartCheckHookProtocolGuid = SMART_CHECK_HOOK_PROTOCOL_GUID;
#define SMART_INTERFACE_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xFFBD9AD2, 0xF1DB, 0x4F92, 0xA6, 0x49, 0xEB, 0x9E, 0xED, 0xEA, 0x86, 0xB5)
inline constexpr EFI_GUID gSmartInterfaceProtocolGuid = SMART_INTERFACE_PROTOCOL_GUID;
#define STORAGE_HEALTH_PACKAGE_LIST_GUID \
  EFI_GUID_VALUE(0xD57C852E, 0x809F, 0x45CF, 0xA3, 0x77, 0xD7, 0x7B, 0xC0, 0xCB, 0x78, 0xEE)
inline constexpr EFI_GUID gStorageHealthPackageListGuid = STORAGE_HEALTH_PACKAGE_LIST_GUID;
#define HEALTH_CHECK_TRIGGER_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xDBC9FD21, 0xFAD8, 0x45B0, 0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93)
inline constexpr EFI_GUID gHealthCheckTriggerProtocolGuid = HEALTH_CHECK_TRIGGER_PROTOCOL_GUID;
#define NVME_SCAN_EXCLUDED_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xAFA4CF3F, 0xAF71, 0x4C30, 0xA4, 0xFB, 0x29, 0x10, 0xE7, 0x71, 0xF9, 0xB0)
inline constexpr EFI_GUID gNvmeScanExcludedProtocolGuid = NVME_SCAN_EXCLUDED_PROTOCOL_GUID;
#define MESSAGE_BOX_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x8A91B1E1, 0x56C7, 0x4ADC, 0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF)
inline constexpr EFI_GUID gMessageBoxProtocolGuid = MESSAGE_BOX_PROTOCOL_GUID;
