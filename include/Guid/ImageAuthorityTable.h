// Configuration table naming where in `db` the certificate that authorised the last allowed
// image lies.
#pragma once
#include "Uefi/BaseTypes.h"

#define IMAGE_AUTHORITY_TABLE_GUID \
  EFI_GUID_VALUE(0x6683D10C, 0xCF6E, 0x4914, 0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7)

struct IMAGE_AUTHORITY_TABLE {
  UINT32 Offset;  // byte offset of the EFI_SIGNATURE_DATA (owner GUID first) within db's data
  UINT32 Size;    // that list's SignatureSize
};
static_assert(sizeof(IMAGE_AUTHORITY_TABLE) == 8);
static_assert(__builtin_offsetof(IMAGE_AUTHORITY_TABLE, Size) == 4);
