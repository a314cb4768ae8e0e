// THUNDERBOLT_NVS_AREA: the block of ACPI NVS memory the operating system's ACPI code reads its
// Thunderbolt settings from, and THUNDERBOLT_NVS_AREA_PROTOCOL, which publishes its address.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"

// Fixes the byte layout of a 70-byte settings block shared between firmware and ACPI code, and of
// the small protocol that carries its address. The firmware side fills the fields through this
// structure, while the ACPI side finds them by offset, so a moved field would be misread there
// without any build error. Packing is essential, since several 16-bit and 32-bit fields start at
// odd offsets. The assertions check the named fields one by one, and the reserved bytes hold the
// remaining offsets in place.
struct THUNDERBOLT_NVS_AREA {
  UINT8 Reserved00;
  UINT8 OptionBit6;
  UINT8 OptionBits18To19;
  UINT8 OptionBit3;
  UINT8 OptionBit7;
  UINT8 Reserved05;
  UINT8 Reserved06;
  UINT8 AnyPortEnabled;
  UINT8 Reserved08;
  // Starts at the odd offset 0x09, so it should be accessed through the packed structure; a plain
  // UINT32 pointer to it would be misaligned.
  UINT32 KeepForcePower;
  // Begins a 14-byte group for port 0, from 0x0D to 0x1A: pad, active level and three data fields.
  // Port 1 repeats the same order from 0x22, which is 0x15 bytes further on.
  UINT32 Port0ForcePowerPad;
  UINT8 Port0ForcePowerActiveLevel;
  UINT32 Port0AslData1;
  UINT32 Port0AslData2;
  UINT8 Port0AslData3;
  UINT8 Reserved1B;
  // Number comes before type here, the reverse of THUNDERBOLT_PORT_OPTIONS, so the pair has to be
  // copied field by field.
  UINT8 Port0RootPortNumber;
  UINT8 Port0RootPortType;
  UINT8 Port1RootPortNumber;
  UINT8 Port1RootPortType;
  UINT8 Port0Active;
  UINT8 Port1Active;
  // The port 1 group does not follow the port 0 group directly: root port pairs and active flags
  // lie between them, so the two cannot be indexed as an array.
  UINT32 Port1ForcePowerPad;
  UINT8 Port1ForcePowerActiveLevel;
  UINT32 Port1AslData1;
  UINT32 Port1AslData2;
  UINT8 Port1AslData3;
  UINT8 Port1RenameInhibit;
  UINT8 Reserved31;
  UINT8 OptionBit4;
  UINT8 OptionBit15;
  UINT8 Reserved34;
  UINT8 Reserved35;
  UINT8 OptionBits9To10;
  UINT8 OptionBits11To12;
  UINT8 OptionBit8;
  UINT8 OptionBit13;
  UINT8 OptionBit14;
  UINT8 OptionBit5;
  // Precedes OptionWord4 in this block, while the policy protocol stores word 4 first. Copying
  // both as one 32-bit unit would exchange them and also overrun into Reserved3E.
  UINT16 OptionWord6;
  UINT8 Reserved3E;
  UINT8 OptionBit16;
  UINT8 OptionBit17;
  UINT16 OptionWord4;
  UINT8 EndOfDxeMark;
  UINT8 BootDeviceOnThunderbolt;
  // Last byte of the block, at 0x45. A field added after it changes the size, so the assertion and
  // THUNDERBOLT_NVS_AREA_SIZE would both have to follow.
  UINT8 PcdThunderboltNvsOption;
} PACKED;
static_assert(sizeof(THUNDERBOLT_NVS_AREA) == 0x46);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit6) == 0x01);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBits18To19) == 0x02);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit3) == 0x03);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit7) == 0x04);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, AnyPortEnabled) == 0x07);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, KeepForcePower) == 0x09);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0ForcePowerPad) == 0x0D);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0ForcePowerActiveLevel) == 0x11);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0AslData1) == 0x12);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0AslData2) == 0x16);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0AslData3) == 0x1A);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0RootPortNumber) == 0x1C);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0RootPortType) == 0x1D);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1RootPortNumber) == 0x1E);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1RootPortType) == 0x1F);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port0Active) == 0x20);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1Active) == 0x21);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1ForcePowerPad) == 0x22);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1ForcePowerActiveLevel) == 0x26);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1AslData1) == 0x27);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1AslData2) == 0x2B);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1AslData3) == 0x2F);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, Port1RenameInhibit) == 0x30);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit4) == 0x32);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit15) == 0x33);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBits9To10) == 0x36);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBits11To12) == 0x37);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit8) == 0x38);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit13) == 0x39);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit14) == 0x3A);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit5) == 0x3B);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionWord6) == 0x3C);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit16) == 0x3F);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionBit17) == 0x40);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, OptionWord4) == 0x41);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, EndOfDxeMark) == 0x43);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, BootDeviceOnThunderbolt) == 0x44);
static_assert(__builtin_offsetof(THUNDERBOLT_NVS_AREA, PcdThunderboltNvsOption) == 0x45);

// Repeats sizeof(THUNDERBOLT_NVS_AREA) as a plain number. No assertion ties the macro to the
// structure, so keep the two in step by hand.
#define THUNDERBOLT_NVS_AREA_SIZE 0x46

struct THUNDERBOLT_NVS_AREA_PROTOCOL {
  // Held as a 64-bit integer, so it must be cast to a THUNDERBOLT_NVS_AREA pointer before use.
  UINT64 Area;  // address of THUNDERBOLT_NVS_AREA
} PACKED;
static_assert(sizeof(THUNDERBOLT_NVS_AREA_PROTOCOL) == 8);
