// UEFI Secure Boot verification of images: the per-origin policy, the certificate walk, the
// digest checks against db and dbx, audit mode, the image execution information table and the
// authority table.
#include "Guid/GlobalVariable.h"
#include "Guid/HashAlgorithm.h"
#include "Guid/ImageAuthentication.h"
#include "Protocol/Tcg.h"
#include "Guid/ImageAuthorityTable.h"
#include "Protocol/SignatureServices.h"
#include "kit/ConfigTable.h"
#include "kit/DevicePath.h"
#include "kit/DevicePathText.h"
#include "kit/Memory.h"
#include "kit/Module.h"
#include "kit/Pool.h"
#include "kit/String.h"
#include "image-security/verification/Verification.h"

namespace ImageSecurityDxe {

namespace {

// Policy bytes of the origins judged by policy: option ROM and removable media side by side
// (set together), then fixed media.
struct ORIGIN_POLICY_TABLE {
  UINT8 OptionRomAndRemovable[2];
  UINT8 FixedMedia;
};
// Stays zero until VerificationStart fills it in.
ORIGIN_POLICY_TABLE mOriginPolicy = {};
// Starts at 1 so that images are verified unless the SecureBoot variable is read and says
// otherwise.
UINT8 mSecureBoot = 1;
// TRUE turns off the skipping of digests that no database list could match.
BOOLEAN mEveryDigest = FALSE;

constexpr UINT32 CERTIFICATE_ALIGNMENT = 8;

// Read anew for each image that reaches this point, unlike SecureBoot, which VerificationStart
// reads once. A missing, unreadable or empty variable counts as 0, which is audit mode off.
UINT8 ReadAuditSetting() {
  VOID *Data = NULL;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableToBuffer(u"AuditMode", &gEfiGlobalVariableGuid, NULL, &Size, &Data);
  UINT8 Setting = (!EFI_ERROR(Status) && Data != NULL && Size >= 1) ? *static_cast<UINT8 *>(Data) : 0;
  FreePool(Data);
  return Setting;
}

// Copies bytes because header fields and names in the image or table need not be aligned.
UINT16 ReadUint16(const UINT8 *At) {
  UINT16 Value;
  CopyMem(&Value, At, sizeof(Value));
  return Value;
}
UINT32 ReadUint32(const UINT8 *At) {
  UINT32 Value;
  CopyMem(&Value, At, sizeof(Value));
  return Value;
}

// Adds an entry whose signature list holds one signature of Type.
VOID AddEntryWithSignature(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *File, const VOID *Data,
                           UINTN DataSize, const EFI_GUID *Type) {
  VOID *List = NULL;
  UINTN ListSize = 0;
  // If the list cannot be built the entry is dropped silently; recording never changes the verdict
  // on the image.
  if (EFI_ERROR(BuildSingleSignatureList(Data, DataSize, Type, &List, &ListSize))) {
    return;
  }
  AddImageExecutionInfo(Action, Name, File, List, ListSize);
  FreePool(List);
}

// Takes the digest from the shared context, so the digest to be recorded must be the last one
// computed.
VOID AddDigestEntry(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *File) {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  AddEntryWithSignature(Action, Name, File, C.Digest, C.DigestSize, &C.DigestType);
}

// Audit mode: one entry per certificate of a list the signature services hand out.
VOID RecordCertificateList(UINT8 Request, UINT32 Action, const UINT8 *SignedData, UINTN SignedDataSize,
                           const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *File) {
  VOID *Buffer = NULL;
  UINTN BufferSize = 0;
  // The status is not looked at; whether a buffer came back decides.
  SignatureServices->ProcessSignedData(SignatureServices, SignedData, SignedDataSize, NULL, 0, &Buffer, &BufferSize,
                                       Request, SIG_MODE_VERIFY);
  if (Buffer == NULL) {
    return;
  }
  // A buffer handed out is ours to free, even one that came without a size.
  const UINT8 *List = static_cast<const UINT8 *>(Buffer);
  // The list is one count byte followed by packed records. The loop honours both the count and the
  // buffer size, so a count larger than the data ends at the last whole record.
  const UINTN Count = BufferSize == 0 ? 0 : List[0];
  for (UINTN Index = 0; Index < Count && 1 + (Index + 1) * sizeof(SIGNATURE_CERT_RECORD) <= BufferSize; Index++) {
    SIGNATURE_CERT_RECORD Record;
    // Records start at offset 1 and are therefore unaligned, hence the copy.
    CopyMem(&Record, List + 1 + Index * sizeof(Record), sizeof(Record));
    if (Record.Certificate != 0 && Record.CertificateSize != 0) {
      AddEntryWithSignature(Action, Name, File, reinterpret_cast<const VOID *>(Record.Certificate),
                            Record.CertificateSize, &gEfiCertX509Guid);
    }
  }
  FreePool(Buffer);
}

// Publishes where the matching db data lies, as an offset and size taken from the context. A table
// already installed is updated in place, so it holds the values of the latest allowed image with a
// recorded match.
VOID PublishAuthority() {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  const EFI_GUID Guid = IMAGE_AUTHORITY_TABLE_GUID;
  IMAGE_AUTHORITY_TABLE *Table = NULL;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&Guid, reinterpret_cast<VOID **>(&Table))) || Table == NULL) {
    Table = static_cast<IMAGE_AUTHORITY_TABLE *>(AllocateZeroPool(sizeof(IMAGE_AUTHORITY_TABLE)));
    if (Table == NULL) {
      return;
    }
    if (EFI_ERROR(gBS->InstallConfigurationTable(&Guid, Table))) {
      FreePool(Table);
      return;
    }
  }
  Table->Offset = C.DbMatchOffset;
  Table->Size = C.DbMatchSize;
}

// The header checks before any signature is looked at; FALSE when the image is malformed.
BOOLEAN CheckHeaders(VOID *FileBuffer, UINTN FileSize) {
  VERIFICATION_CONTEXT &C = VerificationContext;
  PE_IMAGE_INFO Info;
  ZeroMem(&Info, sizeof(Info));
  Info.Handle = FileBuffer;
  Info.ImageRead = ImageReadBounded;
  if (EFI_ERROR(GetPeImageInfo(&Info)) || FileSize < sizeof(EFI_IMAGE_DOS_HEADER)) {
    return FALSE;
  }
  const UINT8 *Base = static_cast<const UINT8 *>(FileBuffer);
  C.PeHeaderOffset = ReadUint16(Base) == EFI_IMAGE_DOS_SIGNATURE
                         ? ReadUint32(Base + __builtin_offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew))
                         : 0;
  // The 64-bit sum matters: an offset of 0xFFFFFFF0 plus 248 would wrap to 232 in 32 bits and
  // pass. The signature test also turns away TE images, which GetPeImageInfo accepts.
  if ((UINT64)C.PeHeaderOffset + sizeof(EFI_IMAGE_NT_HEADERS32) > FileSize ||
      ReadUint32(Base + C.PeHeaderOffset) != EFI_IMAGE_NT_SIGNATURE) {
    return FALSE;
  }
  C.NtHeaders = C.ImageBase + C.PeHeaderOffset;
  return TRUE;
}

// A view into the image buffer; it owns nothing.
struct SIGNED_DATA {
  const UINT8 *Data;
  UINTN Size;
};

// One certificate of the table at Offset: FALSE stops the walk, otherwise *Length is its length
// and Signed->Data is NULL for a certificate that is skipped.
BOOLEAN ReadCertificate(UINT64 Offset, UINT64 Remaining, UINT32 *Length, SIGNED_DATA *Signed) {
  const UINT8 *At = VerificationContext.ImageBase + Offset;
  Signed->Data = NULL;
  Signed->Size = 0;
  if (Remaining <= sizeof(WIN_CERTIFICATE)) {
    return FALSE;
  }
  WIN_CERTIFICATE Header;
  CopyMem(&Header, At, sizeof(Header));
  *Length = Header.dwLength;
  // Tested before any type-specific size, so the data handed out below cannot extend past the
  // table.
  if (Header.dwLength > Remaining) {
    return FALSE;
  }
  if (Header.wCertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
    if (Header.dwLength <= sizeof(WIN_CERTIFICATE)) {
      return FALSE;
    }
    Signed->Data = At + sizeof(WIN_CERTIFICATE);
    Signed->Size = Header.dwLength - sizeof(WIN_CERTIFICATE);
  } else if (Header.wCertificateType == WIN_CERT_TYPE_EFI_GUID) {
    if (Header.dwLength <= UEFI_GUID_CERTIFICATE_HEADER_SIZE) {
      return FALSE;
    }
    EFI_GUID CertType;
    CopyMem(&CertType, At + __builtin_offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof(CertType));
    // Certificates with another GUID are skipped: Data stays NULL and the walk goes on.
    if (CompareGuid(&CertType, &gEfiCertTypePkcs7Guid)) {
      Signed->Data = At + UEFI_GUID_CERTIFICATE_HEADER_SIZE;
      Signed->Size = Header.dwLength - UEFI_GUID_CERTIFICATE_HEADER_SIZE;
    }
  } else if (Header.dwLength < sizeof(WIN_CERTIFICATE)) {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

UINT8 SecureBootSetting() { return mSecureBoot; }

VOID SetEveryDigestComputed(BOOLEAN Every) { mEveryDigest = Every; }

// Origins without an entry of their own fall to denial on violation, so a new origin is verified
// until it is given a policy.
UINT8 OriginPolicy(UINT32 Origin) {
  switch (Origin) {
    case IMAGE_ORIGIN_FIRMWARE_VOLUME:
      return POLICY_ALWAYS_EXECUTE;
    case IMAGE_ORIGIN_OPTION_ROM:
      return mOriginPolicy.OptionRomAndRemovable[0];
    case IMAGE_ORIGIN_REMOVABLE_MEDIA:
      return mOriginPolicy.OptionRomAndRemovable[1];
    case IMAGE_ORIGIN_FIXED_MEDIA:
      return mOriginPolicy.FixedMedia;
    default:
      return POLICY_DENY_ON_VIOLATION;
  }
}

// Sets the policies, the SecureBoot setting and the signature services before it registers the
// handler, so the handler does not run on unset state.
VOID EFIAPI VerificationStart(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  const UINT16 DenyBoth = POLICY_DENY_ON_VIOLATION | (POLICY_DENY_ON_VIOLATION << 8);
  // One 16-bit write fills both policy bytes, with the same value in each, so byte order does not
  // matter.
  CopyMem(mOriginPolicy.OptionRomAndRemovable, &DenyBoth, sizeof(DenyBoth));
  mOriginPolicy.FixedMedia = POLICY_DENY_ON_VIOLATION;

  VOID *Data = NULL;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableToBuffer(u"SecureBoot", &gEfiGlobalVariableGuid, NULL, &Size, &Data);
  // Anything but a readable value of at least one byte counts as enabled.
  mSecureBoot = (!EFI_ERROR(Status) && Data != NULL && Size >= 1) ? *static_cast<UINT8 *>(Data) : 1;
  FreePool(Data);

  const EFI_GUID Guid = SIGNATURE_SERVICES_PROTOCOL_GUID;
  VOID *Interface = NULL;
  Status = gBS->LocateProtocol(&Guid, NULL, &Interface);
  // NULL is kept on failure, and the handler then denies every image it would have had to verify.
  SignatureServices = EFI_ERROR(Status) ? NULL : static_cast<SIGNATURE_SERVICES_PROTOCOL *>(Interface);

  SecurityHandlerRegister(SecureBootVerificationHandler, SECURITY_OP_VERIFY_IMAGE | SECURITY_OP_IMAGE_REQUIRED);
}

// Decides in stages: origin policy, switches, headers, embedded certificates, then image digests.
// Result starts as denied and a match in db raises it; a match in dbx ends the checks at once
// outside audit mode. Finish is the common exit once the image is in the context, and Record adds
// a table entry on the way there.
EFI_STATUS EFIAPI SecureBootVerificationHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *File,
                                                VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (void)AuthenticationStatus;
  (void)BootPolicy;
  VERIFICATION_CONTEXT &C = VerificationContext;
  // Forgets the previous image's digest, which the digest loop would otherwise take for this
  // image's.
  C.CurrentAlgorithm = HASH_ALGORITHM_NONE;
  C.DigestSize = 0;

  // An image without a path has no known origin and gets the strict policy. Only
  // POLICY_ALWAYS_EXECUTE is told apart here; any other value leads to the same verification.
  const UINT8 Policy = File == NULL ? POLICY_DENY_ON_VIOLATION : OriginPolicy(GetImageOrigin(File));
  if (Policy == POLICY_ALWAYS_EXECUTE) {
    return EFI_SUCCESS;
  }
  const UINT8 AuditSetting = ReadAuditSetting();
  // Both switches must be 0 to skip verification. An audit value other than 0 or 1 still verifies,
  // but enforces the outcome because AuditMode is then FALSE.
  if (mSecureBoot == 0 && AuditSetting == 0) {
    return EFI_SUCCESS;
  }
  const BOOLEAN AuditMode = AuditSetting == 1;
  CHAR16 *Name = File == NULL ? NULL : ConvertDevicePathToText(File, FALSE, TRUE);

  // This return and the next do not pass through Finish, so they report an error even in audit
  // mode.
  if (SignatureServices == NULL) {
    AddImageExecutionInfo(EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED, Name, File, NULL, 0);
    FreePool(Name);
    return EFI_ACCESS_DENIED;
  }
  if (FileBuffer == NULL) {
    FreePool(Name);
    return EFI_INVALID_PARAMETER;
  }

  // The header reads, hashing and database lookups work on this shared context, so it must be
  // complete before CheckHeaders. It describes one image at a time.
  C.ImageBase = static_cast<UINT8 *>(FileBuffer);
  C.ImageSize = FileSize;
  C.NtHeaders = NULL;
  EFI_STATUS Result = EFI_ACCESS_DENIED;
  UINT32 Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;

  // A malformed image is denied without a table entry, as there is no digest to record.
  if (!CheckHeaders(FileBuffer, FileSize)) {
    goto Finish;
  }
  {
    // Security directory of either layout; its VirtualAddress is a file offset.
    const UINT16 Magic = ReadUint16(C.NtHeaders + NT_HEADERS_FIXED_SIZE);
    const UINT16 Machine = ReadUint16(C.NtHeaders + __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, FileHeader.Machine));
    const BOOLEAN Pe32 = Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && Machine != IMAGE_FILE_MACHINE_IA64;
    // CheckHeaders made sure that 248 bytes follow NtHeaders. The furthest read here, the PE32+
    // security entry, ends at 168 + 8 = 176.
    const UINT32 NumberOfRvaAndSizes =
        ReadUint32(C.NtHeaders + (Pe32 ? NT_HEADERS32_RVA_COUNT_OFFSET : NT_HEADERS64_RVA_COUNT_OFFSET));
    EFI_IMAGE_DATA_DIRECTORY Security;
    CopyMem(&Security, C.NtHeaders + (Pe32 ? NT_HEADERS32_SECURITY_DIR_OFFSET : NT_HEADERS64_SECURITY_DIR_OFFSET),
            sizeof(Security));

    // An image without certificates goes straight to the digest checks and can still be allowed by
    // its digest in db.
    if (NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY && Security.Size != 0) {
      const UINT64 TableEnd = (UINT64)Security.VirtualAddress + Security.Size;
      // A table reaching past the file denies the image outright, before its digests are tried.
      if (TableEnd > FileSize) {
        goto Finish;
      }
      UINT64 Cursor = Security.VirtualAddress;
      while (Cursor < TableEnd) {
        UINT32 Length = 0;
        SIGNED_DATA Signed;
        if (!ReadCertificate(Cursor, TableEnd - Cursor, &Length, &Signed)) {
          break;
        }
        // A certificate whose digest cannot be computed neither allows nor denies; the walk moves
        // on to the next one.
        if (Signed.Data != NULL && EFI_ERROR(HashImageForSignedData(Signed.Data, Signed.Size))) {
          // Whatever the digest buffer holds now is no digest: the loop below must compute it again.
          C.CurrentAlgorithm = HASH_ALGORITHM_NONE;
        } else if (Signed.Data != NULL) {
          // The dbx is asked before db and for every certificate, even after an earlier one has
          // been accepted, so one revoked signature outweighs the others.
          if (IsSignedDataInDatabase(Signed.Data, Signed.Size, u"dbx", SIG_REQUEST_VERIFY_DBX)) {
            Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
            Result = EFI_ACCESS_DENIED;
            if (!AuditMode) {
              goto Record;
            }
            // Audit mode records the match as enforcing mode would, and goes on.
            AddDigestEntry(Action | EFI_IMAGE_EXECUTION_INITIALIZED, Name, File);
          } else if (Result != EFI_SUCCESS &&
                     IsSignedDataInDatabase(Signed.Data, Signed.Size, u"db", SIG_REQUEST_VERIFY_DB)) {
            Result = EFI_SUCCESS;
          }
          if (AuditMode) {
            // Certificates of list A are logged as failed whatever the verdict, while those of
            // list B carry the verdict reached so far.
            RecordCertificateList(SIG_REQUEST_CERT_LIST_A, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED |
                                  EFI_IMAGE_EXECUTION_INITIALIZED, Signed.Data, Signed.Size, Name, File);
            RecordCertificateList(SIG_REQUEST_CERT_LIST_B,
                                  (Result == EFI_SUCCESS ? EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED
                                                         : EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED) |
                                      EFI_IMAGE_EXECUTION_INITIALIZED,
                                  Signed.Data, Signed.Size, Name, File);
          }
          SignatureServices->ProcessSignedData(SignatureServices, NULL, 0, NULL, 0, NULL, NULL, SIG_REQUEST_RELEASE,
                                               SIG_MODE_RELEASE);
        }
        // 64-bit cursor: neither the rounding nor the step can wrap.
        Cursor += ((UINT64)Length + CERTIFICATE_ALIGNMENT - 1) & ~(UINT64)(CERTIFICATE_ALIGNMENT - 1);
      }
      // A walk that breaks off or overshoots takes back what a signature had granted. The digest
      // loop below may still allow the image through db.
      if (Action != EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND && Cursor != TableEnd) {
        Result = EFI_ACCESS_DENIED;
      }
    }

    // Outside audit mode only the entry of the Record step shows a digest, so a digest that no
    // list of dbx (nor of db, while the image is not yet allowed) can match changes nothing unless
    // it is the one recorded: the last, when the loop ends with the image not allowed. Each image
    // digest is a full pass over the image; the list types are looked up once to skip the others.
    UINT32 DbxTypes = DIGEST_TYPES_ALL;
    UINT32 DbTypes = DIGEST_TYPES_ALL;
    if (!AuditMode && !mEveryDigest) {
      DbxTypes = DigestTypesInDatabase(u"dbx");
      DbTypes = DigestTypesInDatabase(u"db");
    }
    for (UINT32 Algorithm = HASH_ALGORITHM_SHA256; Algorithm <= HASH_ALGORITHM_SHA512; Algorithm++) {
      // The masks from DigestTypesInDatabase have one bit per algorithm number.
      const UINT32 Bit = 1U << Algorithm;
      // For an image already allowed by a signature, db has nothing to add, so only the types in
      // dbx count. If dbx holds only SHA-256 digests, just that one is checked and the later
      // algorithms are skipped.
      const BOOLEAN Askable = (DbxTypes & Bit) != 0 || (Result != EFI_SUCCESS && (DbTypes & Bit) != 0);
      // With no match so far the last algorithm is computed even if no list uses it, so that
      // Record has a digest to show.
      const BOOLEAN Recorded = Algorithm == HASH_ALGORITHM_SHA512 && Result != EFI_SUCCESS;
      if (!Askable && !Recorded) {
        continue;
      }
      // A digest that cannot be computed leaves dbx unasked for it: deny rather than let a
      // signature match stand unchecked (audit mode still returns success in Finish).
      if (C.CurrentAlgorithm != Algorithm && !HashImageWithAlgorithm(Algorithm)) {
        Result = EFI_ACCESS_DENIED;
        goto Finish;
      }
      // Asked before db, so a digest listed in both is refused.
      if (IsImageDigestInDatabase(u"dbx")) {
        Result = EFI_ACCESS_DENIED;
        Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
        if (!AuditMode) {
          goto Record;
        }
      } else if (Result != EFI_SUCCESS && IsImageDigestInDatabase(u"db")) {
        Result = EFI_SUCCESS;
        Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
      } else {
        // Action describes this digest, not the image: after a signature match, a digest that is
        // not in dbx is still logged as failed.
        Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      }
      if (AuditMode) {
        AddDigestEntry(Action | EFI_IMAGE_EXECUTION_INITIALIZED, Name, File);
      }
    }
    if (Result == EFI_SUCCESS) {
      goto Finish;
    }
  }

Record:
  // In audit mode the last digest was logged in the loop already, and AddImageExecutionInfo drops
  // the repetition when the image has a name.
  AddDigestEntry(Action, Name, File);

Finish:
  if (EFI_ERROR(Result)) {
    Result = EFI_ACCESS_DENIED;
  }
  // The match values are published only for an allowed image; a zero offset or size means that
  // there is no match to publish.
  if (Result == EFI_SUCCESS && C.DbMatchOffset != 0 && C.DbMatchSize != 0) {
    PublishAuthority();
  }
  // Cleared on every pass through Finish, so the next image cannot publish this one's match.
  C.DbMatchOffset = 0;
  C.DbMatchSize = 0;
  FreePool(Name);
  // Audit mode lets the image run whatever the verdict; the table entries keep the real outcome.
  return AuditMode ? EFI_SUCCESS : Result;
}

// Builds a list header, a signature owner and the data in one pool buffer, which the caller must
// free. The outputs are written only on success. A 32-byte digest gives 28 + 16 + 32 = 76 bytes,
// with a SignatureSize of 48.
EFI_STATUS BuildSingleSignatureList(const VOID *Data, UINTN DataSize, const EFI_GUID *SignatureType, VOID **List,
                                    UINTN *ListSize) {
  const UINTN Size = DataSize + sizeof(EFI_SIGNATURE_LIST) + SIGNATURE_OWNER_SIZE;
  // Keeps the total within the 32-bit size fields. Size may have wrapped above, but it is not used
  // until this test has passed.
  if (DataSize > 0xFFFFFFFFULL - sizeof(EFI_SIGNATURE_LIST) - SIGNATURE_OWNER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SIGNATURE_LIST Header;
  CopyMem(reinterpret_cast<UINT8 *>(&Header), SignatureType, sizeof(EFI_GUID));
  Header.SignatureListSize = (UINT32)Size;
  Header.SignatureHeaderSize = 0;
  Header.SignatureSize = (UINT32)(DataSize + SIGNATURE_OWNER_SIZE);
  CopyMem(Buffer, &Header, sizeof(Header));
  // The owner field is skipped and stays zero from the allocation.
  CopyMem(Buffer + sizeof(EFI_SIGNATURE_LIST) + SIGNATURE_OWNER_SIZE, Data, DataSize);
  *List = Buffer;
  *ListSize = Size;
  return EFI_SUCCESS;
}

namespace {

// Offsets of one entry's parts; FALSE when the entry does not hold together.
struct ENTRY_VIEW {
  // These pointers lead into the installed table and are valid only as long as it is.
  const UINT8 *Name;
  UINTN NameSize;
  const UINT8 *SignatureList;
  UINTN SignatureListSize;
};

// Splits an entry into its name, device path and signature list, which follow the fixed part
// without stored lengths. InfoSize must be at least the size of that fixed part, or Limit would
// wrap; AddImageExecutionInfo tests this first.
BOOLEAN ViewEntry(const UINT8 *Entry, UINT32 InfoSize, ENTRY_VIEW *View) {
  const UINT8 *Name = Entry + sizeof(EFI_IMAGE_EXECUTION_INFO);
  const UINTN Limit = InfoSize - sizeof(EFI_IMAGE_EXECUTION_INFO);
  UINTN NameSize = 0;
  while (NameSize + 2 <= Limit && ReadUint16(Name + NameSize) != 0) {
    NameSize += 2;
  }
  // Counts the terminator. If the name ran to the end without one, this pushes NameSize past
  // Limit: with a Limit of 6 and three characters, the loop stops at 6 and the sum is 8.
  NameSize += 2;
  if (NameSize > Limit) {
    return FALSE;
  }
  const auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Name + NameSize);
  if (!IsDevicePathValid(Path, Limit - NameSize)) {
    return FALSE;
  }
  const UINTN PathSize = GetDevicePathSize(Path);
  View->Name = Name;
  View->NameSize = NameSize;
  View->SignatureList = Name + NameSize + PathSize;
  // Whatever remains after the path is the signature list; 0 means that the entry has none.
  View->SignatureListSize = Limit - NameSize - PathSize;
  return TRUE;
}

// Compares the type and the first signature of each list, owner included. That is enough for lists
// from BuildSingleSignatureList, which hold exactly one.
BOOLEAN SameSignature(const ENTRY_VIEW &View, const UINT8 *List, UINTN ListSize) {
  if (View.SignatureListSize < sizeof(EFI_SIGNATURE_LIST) || ListSize < sizeof(EFI_SIGNATURE_LIST)) {
    return FALSE;
  }
  EFI_SIGNATURE_LIST Theirs;
  EFI_SIGNATURE_LIST Ours;
  CopyMem(&Theirs, View.SignatureList, sizeof(Theirs));
  CopyMem(&Ours, List, sizeof(Ours));
  if (CompareMem(&Theirs, &Ours, sizeof(EFI_GUID)) != 0 || Theirs.SignatureSize != Ours.SignatureSize) {
    return FALSE;
  }
  // The sizes come from the table, so the sums are made in 64 bits and checked against the real
  // lengths before any byte is compared.
  const UINT64 TheirStart = (UINT64)sizeof(EFI_SIGNATURE_LIST) + Theirs.SignatureHeaderSize;
  const UINT64 OurStart = (UINT64)sizeof(EFI_SIGNATURE_LIST) + Ours.SignatureHeaderSize;
  if (TheirStart + Theirs.SignatureSize > View.SignatureListSize || OurStart + Ours.SignatureSize > ListSize) {
    return FALSE;
  }
  return CompareMem(View.SignatureList + TheirStart, List + OurStart, Ours.SignatureSize) == 0;
}

}  // namespace

// Appends an entry by building a larger copy of the table and installing it in place of the old
// one. Failures are silent and leave the old table installed. Without a valid device path nothing
// is recorded.
VOID AddImageExecutionInfo(UINT32 Action, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                           const VOID *SignatureList, UINTN SignatureListSize) {
  if (DevicePath == NULL) {
    return;
  }
  const EFI_GUID TableGuid = gEfiImageSecurityDatabaseGuid;
  // A missing name is stored as a lone terminator, so that ViewEntry can still find where the path
  // begins.
  const UINTN NameSize = Name == NULL ? sizeof(CHAR16) : sizeof(CHAR16) * (StrLen(Name) + 1);
  const UINTN DevicePathSize = GetDevicePathSize(DevicePath);
  if (DevicePathSize == 0) {
    return;
  }
  if (SignatureList == NULL) {
    SignatureListSize = 0;
  }

  UINT8 *Old = NULL;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&TableGuid, reinterpret_cast<VOID **>(&Old)))) {
    Old = NULL;
  }
  // The table does not store its total size. The walk below adds up the entries, and OldSize ends
  // as both the length to copy and the place for the new entry.
  UINTN OldSize = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  UINTN NumberOfImages = 0;
  if (Old != NULL) {
    NumberOfImages = reinterpret_cast<EFI_IMAGE_EXECUTION_INFO_TABLE *>(Old)->NumberOfImages;
    for (UINTN Index = 0; Index < NumberOfImages; Index++) {
      EFI_IMAGE_EXECUTION_INFO Info;
      CopyMem(&Info, Old + OldSize, sizeof(Info));
      if (Info.InfoSize < sizeof(Info)) {
        return;  // not a table this driver wrote
      }
      // Entries without a name or signature are appended without a search for duplicates. Action
      // plays no part in the comparison, so the first outcome recorded for a given name and
      // signature stands.
      if (Name != NULL && SignatureList != NULL) {
        ENTRY_VIEW View;
        if (ViewEntry(Old + OldSize, Info.InfoSize, &View) && View.NameSize == NameSize &&
            CompareMem(View.Name, Name, NameSize) == 0 &&
            SameSignature(View, static_cast<const UINT8 *>(SignatureList), SignatureListSize)) {
          return;  // the same image with the same signature is recorded already
        }
      }
      OldSize += Info.InfoSize;
    }
  }

  const UINTN InfoSize = sizeof(EFI_IMAGE_EXECUTION_INFO) + NameSize + DevicePathSize + SignatureListSize;
  // Runtime memory, because the operating system reads this table after boot services have ended.
  UINT8 *New = static_cast<UINT8 *>(AllocateRuntimePool(OldSize + InfoSize));
  if (New == NULL) {
    return;
  }
  if (Old != NULL) {
    CopyMem(New, Old, OldSize);
  }
  reinterpret_cast<EFI_IMAGE_EXECUTION_INFO_TABLE *>(New)->NumberOfImages = NumberOfImages + 1;
  UINT8 *Entry = New + OldSize;
  EFI_IMAGE_EXECUTION_INFO Info;
  Info.Action = Action;
  Info.InfoSize = (UINT32)InfoSize;
  CopyMem(Entry, &Info, sizeof(Info));
  Entry += sizeof(Info);
  if (Name != NULL) {
    CopyMem(Entry, Name, NameSize);
  } else {
    ZeroMem(Entry, NameSize);
  }
  Entry += NameSize;
  CopyMem(Entry, DevicePath, DevicePathSize);
  Entry += DevicePathSize;
  if (SignatureListSize != 0) {
    CopyMem(Entry, SignatureList, SignatureListSize);
  }
  // Installing under the same GUID replaces the pointer, so the old table may be freed only after
  // this succeeds; on failure the new copy is freed instead.
  if (EFI_ERROR(gBS->InstallConfigurationTable(&TableGuid, New))) {
    FreePool(New);
    return;
  }
  FreePool(Old);
}

// Puts the module back to its load-time state, including the read bound and the cached measurement
// protocol. Until VerificationStart runs again there are no signature services, so an image that
// needs verification is denied.
VOID ResetVerificationState() {
  ZeroMem(&VerificationContext, sizeof(VerificationContext));
  VerificationContext.CurrentAlgorithm = HASH_ALGORITHM_NONE;
  SignatureServices = NULL;
  ZeroMem(&mOriginPolicy, sizeof(mOriginPolicy));
  mSecureBoot = 1;
  mEveryDigest = FALSE;
  SetPlainReadBound(0);
  ResetMeasurementState();
}

}  // namespace ImageSecurityDxe
