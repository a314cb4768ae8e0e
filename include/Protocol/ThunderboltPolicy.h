// THUNDERBOLT_POLICY_PROTOCOL: a block installed by another platform driver that the Thunderbolt
// driver fills from the platform Setup variable. Only its leading part has a fixed layout here.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"

// Describes the start of a policy block shared between two drivers: global option fields, then one
// packed 11-byte record for each of two ports. Both sides must agree on these offsets, which the
// assertions pin.
struct THUNDERBOLT_PORT_OPTIONS {
  UINT8 Option0;
  UINT16 Option1;
  UINT8 Option3;
  UINT16 Option4;
  UINT8 Option6;
  UINT8 Option7;
  UINT8 Enabled;
  // Type precedes number here, while the NVS area stores the number first.
  UINT8 RootPortType;
  UINT8 RootPortNumber;
} PACKED;
static_assert(sizeof(THUNDERBOLT_PORT_OPTIONS) == 11);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, Option1) == 1);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, Option3) == 3);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, Option4) == 4);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, Option6) == 6);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, Option7) == 7);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, Enabled) == 8);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, RootPortType) == 9);
static_assert(__builtin_offsetof(THUNDERBOLT_PORT_OPTIONS, RootPortNumber) == 10);

// The 30 bytes are only the described part, so sizeof must not be taken as the length of the
// installed block.
struct THUNDERBOLT_POLICY_PROTOCOL {
  UINT32 OptionBits;
  UINT16 OptionWord4;
  UINT16 OptionWord6;
  // Records are 11 bytes apart with no padding: port 1 starts at 8 + 11 = 19, and its Enabled byte
  // is at 27.
  THUNDERBOLT_PORT_OPTIONS PortOptions[2];
} PACKED;
static_assert(sizeof(THUNDERBOLT_POLICY_PROTOCOL) == 30);
static_assert(__builtin_offsetof(THUNDERBOLT_POLICY_PROTOCOL, OptionWord4) == 4);
static_assert(__builtin_offsetof(THUNDERBOLT_POLICY_PROTOCOL, OptionWord6) == 6);
static_assert(__builtin_offsetof(THUNDERBOLT_POLICY_PROTOCOL, PortOptions) == 8);
static_assert(__builtin_offsetof(THUNDERBOLT_POLICY_PROTOCOL, PortOptions) + sizeof(THUNDERBOLT_PORT_OPTIONS) == 19);
