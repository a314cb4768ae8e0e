// Platform device connect policy component: a table of functions of which only the second,
// GetDevicePolicy, is called by this system.
#pragma once
#include "Uefi/BaseTypes.h"
#include "Uefi/Status.h"

struct EFI_DEVICE_PATH_PROTOCOL;

#define DEVICE_CONNECT_POLICY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x38D65EC3, 0x8F39, 0x4660, 0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75)

// The policy value that forbids the use of a device path; every other value allows it.
#define DEVICE_POLICY_DENY 1U

struct DEVICE_CONNECT_POLICY_PROTOCOL;

typedef EFI_STATUS(EFIAPI *DEVICE_CONNECT_POLICY_RESERVED)();
typedef EFI_STATUS(EFIAPI *DEVICE_CONNECT_POLICY_GET_DEVICE_POLICY)(DEVICE_CONNECT_POLICY_PROTOCOL *This,
                                                                    const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                    UINT32 *Policy);

struct DEVICE_CONNECT_POLICY_PROTOCOL {
  DEVICE_CONNECT_POLICY_RESERVED Reserved;
  DEVICE_CONNECT_POLICY_GET_DEVICE_POLICY GetDevicePolicy;
};
static_assert(sizeof(DEVICE_CONNECT_POLICY_PROTOCOL) == 16);
static_assert(__builtin_offsetof(DEVICE_CONNECT_POLICY_PROTOCOL, GetDevicePolicy) == 8);
