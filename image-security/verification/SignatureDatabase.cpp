// Searches of the signature databases db, dbx and dbt. Certificates and certificate hashes are
// judged by the signature services; image digests are compared here. A variable is searched only
// when all its lists hold together (each within the data and its own header, filled with whole
// entries of the size its type gives); one that does not is unreadable as a whole, so a dbx whose
// revocations cannot all be read forbids everything instead of losing the ones past the fault.
#include "Guid/GlobalVariable.h"
#include "Guid/HashAlgorithm.h"
#include "Guid/ImageAuthentication.h"
#include "Protocol/Tcg.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/String.h"
#include "image-security/verification/Verification.h"

namespace ImageSecurityDxe {

namespace {

constexpr UINTN EFI_TIME_SIZE = sizeof(EFI_TIME);

// How the search treats a list, decided once from its type GUID and then applied to each entry in
// it.
enum ENTRY_KIND { ENTRY_SKIPPED, ENTRY_CERTIFICATE, ENTRY_DIGEST, ENTRY_REVOCATION };

// The list header is packed; its type is compared from an aligned copy.
EFI_GUID TypeOf(const EFI_SIGNATURE_LIST &List) {
  EFI_GUID Type;
  CopyMem(&Type, reinterpret_cast<const UINT8 *>(&List), sizeof(Type));
  return Type;
}

// The SignatureSize (owner GUID included) of the entries of each type with a fixed size.
struct FIXED_SIZE_TYPE {
  const EFI_GUID *Type;
  UINT32 SignatureSize;
};
const FIXED_SIZE_TYPE FixedSizeTypes[] = {
    {&gEfiCertSha1Guid, SIGNATURE_OWNER_SIZE + 20},
    {&gEfiCertSha224Guid, SIGNATURE_OWNER_SIZE + 28},
    {&gEfiCertSha256Guid, SIGNATURE_OWNER_SIZE + 32},
    {&gEfiCertSha384Guid, SIGNATURE_OWNER_SIZE + 48},
    {&gEfiCertSha512Guid, SIGNATURE_OWNER_SIZE + 64},
    {&gEfiCertRsa2048Guid, SIGNATURE_OWNER_SIZE + 256},
    {&gEfiCertRsa2048Sha1Guid, SIGNATURE_OWNER_SIZE + 256},
    {&gEfiCertRsa2048Sha256Guid, SIGNATURE_OWNER_SIZE + 256},
    {&gEfiCertX509Sha256Guid, SIGNATURE_OWNER_SIZE + 32 + EFI_TIME_SIZE},
    {&gEfiCertX509Sha384Guid, SIGNATURE_OWNER_SIZE + 48 + EFI_TIME_SIZE},
    {&gEfiCertX509Sha512Guid, SIGNATURE_OWNER_SIZE + 64 + EFI_TIME_SIZE},
};

// TRUE when every list lies within the data and its own header, and holds whole entries of at
// least an owner GUID, of the size its type gives (certificates and unknown types: any size).
BOOLEAN ListsHoldTogether(const UINT8 *Data, UINTN DataSize) {
  UINTN Offset = 0;
  while (Offset < DataSize) {
    const UINTN Remaining = DataSize - Offset;
    if (Remaining < sizeof(EFI_SIGNATURE_LIST)) {
      return FALSE;
    }
    EFI_SIGNATURE_LIST List;
    CopyMem(&List, Data + Offset, sizeof(List));
    if (List.SignatureListSize > Remaining ||
        (UINT64)List.SignatureListSize < (UINT64)sizeof(EFI_SIGNATURE_LIST) + List.SignatureHeaderSize ||
        List.SignatureSize < SIGNATURE_OWNER_SIZE) {
      return FALSE;
    }
    if ((List.SignatureListSize - sizeof(EFI_SIGNATURE_LIST) - List.SignatureHeaderSize) % List.SignatureSize != 0) {
      return FALSE;
    }
    const EFI_GUID Type = TypeOf(List);
    for (const FIXED_SIZE_TYPE &Fixed : FixedSizeTypes) {
      if (CompareGuid(&Type, Fixed.Type) && List.SignatureSize != Fixed.SignatureSize) {
        return FALSE;
      }
    }
    Offset += List.SignatureListSize;
  }
  return TRUE;
}

// Reads a database variable whose lists hold together. Returns FALSE with *Answer set when the
// search is decided by the read alone: dbx that cannot be read (other than absent), or whose
// lists do not hold together, forbids everything.
BOOLEAN ReadDatabase(const CHAR16 *VariableName, UINT8 **Data, UINTN *DataSize, BOOLEAN *Answer) {
  *Data = NULL;
  *DataSize = 0;
  EFI_STATUS Status = ReadVariableToBuffer(VariableName, &gEfiImageSecurityDatabaseGuid, NULL, DataSize,
                                           reinterpret_cast<VOID **>(Data));
  if (!EFI_ERROR(Status) && *DataSize != 0 && *Data != NULL && !ListsHoldTogether(*Data, *DataSize)) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status) || *DataSize == 0 || *Data == NULL) {
    *Answer = EFI_ERROR(Status) && Status != EFI_NOT_FOUND && StrCmp(VariableName, u"dbx") == 0;
    FreePool(*Data);
    *Data = NULL;
    return FALSE;
  }
  return TRUE;
}

// Steps to the next list of data whose lists hold together; FALSE at the end.
BOOLEAN NextList(const UINT8 *Data, UINTN DataSize, UINTN Offset, EFI_SIGNATURE_LIST *List) {
  if (Offset == DataSize) {
    return FALSE;
  }
  CopyMem(List, Data + Offset, sizeof(*List));
  return TRUE;
}

// Needs a list accepted by NextList, or the subtraction could wrap. With a 28-byte list header, no
// extra header, a list size of 124 and entries of 48 bytes, this gives 96 / 48 = 2. Leftover bytes
// too short for an entry are dropped.
UINTN EntryCount(const EFI_SIGNATURE_LIST &List) {
  return (List.SignatureListSize - sizeof(EFI_SIGNATURE_LIST) - List.SignatureHeaderSize) / List.SignatureSize;
}

UINTN FirstEntryOffset(UINTN ListOffset, const EFI_SIGNATURE_LIST &List) {
  return ListOffset + sizeof(EFI_SIGNATURE_LIST) + List.SignatureHeaderSize;
}

ENTRY_KIND Classify(const EFI_SIGNATURE_LIST &List, UINTN *HashSize) {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  const EFI_GUID Type = TypeOf(List);
  if (CompareGuid(&Type, &gEfiCertX509Guid)) {
    return ENTRY_CERTIFICATE;
  }
  // The size test keeps a digest shorter than 32 bytes, such as SHA-1, from being matched against
  // digest lists.
  if (CompareGuid(&Type, &C.DigestType) && C.DigestSize >= 32) {
    return ENTRY_DIGEST;
  }
  if (CompareGuid(&Type, &gEfiCertX509Sha256Guid)) {
    *HashSize = 32;
    return ENTRY_REVOCATION;
  }
  if (CompareGuid(&Type, &gEfiCertX509Sha384Guid)) {
    *HashSize = 48;
    return ENTRY_REVOCATION;
  }
  if (CompareGuid(&Type, &gEfiCertX509Sha512Guid)) {
    *HashSize = 64;
    return ENTRY_REVOCATION;
  }
  return ENTRY_SKIPPED;
}

}  // namespace

// Asks with the caller's buffer first, then once more with a pool buffer of the size the firmware
// reported. A buffer passed in must come from the pool, since it is freed when too small.
// Attributes is never filled in.
EFI_STATUS ReadVariableToBuffer(const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                VOID **Data) {
  (void)Attributes;
  if (*Data == NULL) {
    *DataSize = 0;
  }
  EFI_STATUS Status = gRT->GetVariable(Name, VendorGuid, NULL, DataSize, *Data);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePool(*Data);
    *Data = AllocatePool(*DataSize);
    if (*Data == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    // If this second read fails, the new buffer stays in *Data, so callers free it on their error
    // paths too.
    Status = gRT->GetVariable(Name, VendorGuid, NULL, DataSize, *Data);
  }
  return Status;
}

BOOLEAN IsSignedDataInDatabase(const UINT8 *SignedData, UINTN SignedDataSize, const CHAR16 *VariableName,
                               UINT8 Request) {
  VERIFICATION_CONTEXT &C = VerificationContext;
  C.SigningTime = 0;
  BOOLEAN Found = FALSE;
  BOOLEAN TimestampChecked = FALSE;
  BOOLEAN TimestampTrusted = FALSE;

  UINT8 *Data;
  UINTN DataSize;
  BOOLEAN Answer = FALSE;
  if (!ReadDatabase(VariableName, &Data, &DataSize, &Answer)) {
    return Answer;
  }
  BOOLEAN Done = FALSE;
  EFI_SIGNATURE_LIST List;
  for (UINTN Offset = 0; !Done && NextList(Data, DataSize, Offset, &List); Offset += List.SignatureListSize) {
    UINTN HashSize = 0;
    ENTRY_KIND Kind = Classify(List, &HashSize);
    const UINTN SignatureDataSize = List.SignatureSize - SIGNATURE_OWNER_SIZE;
    if (Kind == ENTRY_SKIPPED) {
      continue;
    }
    const UINTN Count = EntryCount(List);
    for (UINTN Index = 0; !Done && Index < Count; Index++) {
      const UINTN EntryOffset = FirstEntryOffset(Offset, List) + Index * List.SignatureSize;
      const UINT8 *SignatureData = Data + EntryOffset + SIGNATURE_OWNER_SIZE;
      if (Kind == ENTRY_DIGEST) {
        if (CompareMem(SignatureData, C.Digest, C.DigestSize) == 0) {
          Found = TRUE;
          Done = TRUE;
        }
        continue;
      }
      if (SignatureServices == NULL) {
        continue;
      }
      VOID *Digest = C.Digest;
      UINTN Size = C.DigestSize;
      EFI_STATUS Status =
          SignatureServices->ProcessSignedData(SignatureServices, SignedData, SignedDataSize, SignatureData,
                                               SignatureDataSize, &Digest, &Size, Request, SIG_MODE_VERIFY);
      if (EFI_ERROR(Status)) {
        continue;
      }
      Found = TRUE;
      if (Request == SIG_REQUEST_VERIFY_DB) {
        C.DbMatchOffset = (UINT32)EntryOffset;
        C.DbMatchSize = List.SignatureSize;
        Done = TRUE;
      } else if (Request == SIG_REQUEST_VERIFY_DBT) {
        C.SigningTime = (INT32)(UINT32)Size;
        Done = TRUE;
      } else if (Request == SIG_REQUEST_VERIFY_DBX && Kind == ENTRY_CERTIFICATE) {
        Done = TRUE;
      } else if (Request == SIG_REQUEST_VERIFY_DBX) {
        // A revocation with a time is lifted for a signature timestamped before it under dbt.
        EFI_TIME Time;
        CopyMem(&Time, SignatureData + HashSize, sizeof(Time));
        UINT64 RevocationTime = 0;
        if (EFI_ERROR(EfiTimeToSeconds(&Time, &RevocationTime))) {
          RevocationTime = 0;
        }
        if (RevocationTime == 0) {
          Done = TRUE;
          continue;
        }
        if (!TimestampChecked) {
          TimestampTrusted = IsSignedDataInDatabase(SignedData, SignedDataSize, u"dbt", SIG_REQUEST_VERIFY_DBT);
          TimestampChecked = TRUE;
        }
        if (!TimestampTrusted || (UINT64)(INT64)C.SigningTime >= RevocationTime) {
          Done = TRUE;
          continue;
        }
        Found = FALSE;
      }
    }
  }
  FreePool(Data);
  return Found;
}

BOOLEAN IsImageDigestInDatabase(const CHAR16 *VariableName) {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  UINT8 *Data;
  UINTN DataSize;
  BOOLEAN Answer = FALSE;
  if (!ReadDatabase(VariableName, &Data, &DataSize, &Answer)) {
    return Answer;
  }
  BOOLEAN Found = FALSE;
  EFI_SIGNATURE_LIST List;
  for (UINTN Offset = 0; !Found && NextList(Data, DataSize, Offset, &List); Offset += List.SignatureListSize) {
    const EFI_GUID Type = TypeOf(List);
    if (!CompareGuid(&Type, &C.DigestType)) {
      continue;
    }
    const UINTN Count = EntryCount(List);
    for (UINTN Index = 0; !Found && Index < Count; Index++) {
      const UINT8 *SignatureData =
          Data + FirstEntryOffset(Offset, List) + Index * List.SignatureSize + SIGNATURE_OWNER_SIZE;
      Found = CompareMem(SignatureData, C.Digest, C.DigestSize) == 0;
    }
  }
  FreePool(Data);
  return Found;
}

UINT32 DigestTypesInDatabase(const CHAR16 *VariableName) {
  UINT8 *Data = NULL;
  UINTN DataSize = 0;
  EFI_STATUS Status = ReadVariableToBuffer(VariableName, &gEfiImageSecurityDatabaseGuid, NULL, &DataSize,
                                           reinterpret_cast<VOID **>(&Data));
  if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && (DataSize == 0 || Data == NULL))) {
    FreePool(Data);
    return 0;
  }
  if (EFI_ERROR(Status) || !ListsHoldTogether(Data, DataSize)) {
    FreePool(Data);
    return DIGEST_TYPES_ALL;
  }
  static const EFI_GUID *const Types[] = {&gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid};
  UINT32 Found = 0;
  EFI_SIGNATURE_LIST List;
  for (UINTN Offset = 0; NextList(Data, DataSize, Offset, &List); Offset += List.SignatureListSize) {
    const EFI_GUID Type = TypeOf(List);
    for (UINT32 Index = 0; Index < 3; Index++) {
      if (CompareGuid(&Type, Types[Index])) {
        Found |= 1U << (HASH_ALGORITHM_SHA256 + Index);
      }
    }
  }
  FreePool(Data);
  return Found;
}

// Counts whole days since 1 January 1970, then adds the time of day. On a field out of range
// *Seconds is left at 0.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  static const UINT8 DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  *Seconds = 0;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  auto IsLeap = [](UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; };
  UINT64 Days = 0;
  for (UINT32 Year = 1970; Year < Time->Year; Year++) {
    Days += IsLeap(Year) ? 366 : 365;
  }
  // Adds the full months before this one, so the leap day counts only from March on. For 1 March
  // 1972: 730 days for two years, plus 31 and 29, is 790 days, or 68256000 seconds.
  for (UINT32 Month = 1; Month < Time->Month; Month++) {
    Days += DaysInMonth[Month - 1] + (Month == 2 && IsLeap(Time->Year) ? 1 : 0);
  }
  Days += Time->Day - 1U;
  *Seconds = 86400 * Days + 60 * (60 * (UINT64)Time->Hour + Time->Minute) + Time->Second;
  return EFI_SUCCESS;
}

}  // namespace ImageSecurityDxe
