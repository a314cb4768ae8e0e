// Configuration table naming where in `db` the certificate that authorised the last allowed
// image lies.
#pragma once
#include "Guid/PlatformGuids.h"
#include "Uefi/BaseTypes.h"


struct IMAGE_AUTHORITY_TABLE {
  UINT32 Offset;  // byte offset of the EFI_SIGNATURE_DATA (owner GUID first) within db's data
  UINT32 Size;    // that list's SignatureSize
};
static_assert(sizeof(IMAGE_AUTHORITY_TABLE) == 8);
static_assert(__builtin_offsetof(IMAGE_AUTHORITY_TABLE, Size) == 4);
