// The firmware region HOB of the earlier boot phase: one record per region of the firmware image,
// each a prefix the DXE phase does not read followed by a descriptor. The same bytes, header
// included, are published as a configuration table of the same GUID.
#pragma once
#include "Pi/Hob.h"

#define FIRMWARE_REGION_TABLE_GUID \
  EFI_GUID_VALUE(0x00781CA1, 0x5DE3, 0x405F, 0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84)

// Regions whose contents the platform trusts.
#define REGION_ATTRIBUTE_TRUSTED 0x00000200U
// Bytes at the start of every record before its descriptor.
#define FIRMWARE_REGION_RECORD_PREFIX_SIZE 8U

struct FIRMWARE_REGION_HOB {
  EFI_HOB_GENERIC_HEADER Header;  // HobType EFI_HOB_TYPE_GUID_EXTENSION
  EFI_GUID Name;                  // FIRMWARE_REGION_TABLE_GUID
  UINT32 Reserved0;
  UINT32 DescriptorSize;  // bytes kept from each record, at least sizeof (FIRMWARE_REGION_DESCRIPTOR)
  UINT32 RecordStride;    // bytes from one record to the next
  UINT32 Reserved1;
  // Followed by the records.
} PACKED;
static_assert(sizeof(FIRMWARE_REGION_HOB) == 40);
static_assert(__builtin_offsetof(FIRMWARE_REGION_HOB, Name) == 8);
static_assert(__builtin_offsetof(FIRMWARE_REGION_HOB, DescriptorSize) == 28);
static_assert(__builtin_offsetof(FIRMWARE_REGION_HOB, RecordStride) == 32);

struct FIRMWARE_REGION_DESCRIPTOR {
  EFI_GUID RegionName;  // name of the firmware volume in the region
  UINT64 BaseAddress;
  UINT32 Reserved0;
  UINT32 RegionSize;
  UINT32 Reserved1;
  UINT32 Attributes;
} PACKED;
static_assert(sizeof(FIRMWARE_REGION_DESCRIPTOR) == 40);
static_assert(__builtin_offsetof(FIRMWARE_REGION_DESCRIPTOR, BaseAddress) == 16);
static_assert(__builtin_offsetof(FIRMWARE_REGION_DESCRIPTOR, RegionSize) == 28);
static_assert(__builtin_offsetof(FIRMWARE_REGION_DESCRIPTOR, Attributes) == 36);
