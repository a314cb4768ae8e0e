// The Authenticode digest of a PE image: the headers without the checksum and the security
// directory entry, the sections in file order, and the data after them up to the certificate
// table. One HashRegions call over the regions in place: no image data is copied.
#include "Guid/GlobalVariable.h"
#include "Guid/HashAlgorithm.h"
#include "Guid/ImageAuthentication.h"
#include "Protocol/Tcg.h"
#include "kit/Memory.h"
#include "kit/Pool.h"
#include "image-security/verification/Verification.h"

namespace ImageSecurityDxe {

VERIFICATION_CONTEXT VerificationContext = {};
SIGNATURE_SERVICES_PROTOCOL *SignatureServices = NULL;

namespace {

struct DIGEST_ALGORITHM {
  UINTN DigestSize;
  const EFI_GUID *DigestType;
  const EFI_GUID *HashAlgorithm;
};

const DIGEST_ALGORITHM mDigestAlgorithms[] = {
    {20, &gEfiCertSha1Guid, &gEfiHashAlgorithmSha1Guid},
    {32, &gEfiCertSha256Guid, &gEfiHashAlgorithmSha256Guid},
    {48, &gEfiCertSha384Guid, &gEfiHashAlgorithmSha384Guid},
    {64, &gEfiCertSha512Guid, &gEfiHashAlgorithmSha512Guid},
};

struct HASH_REGION_LIST {
  const VOID *Bases[HASH_REGIONS_MAX];
  UINTN Sizes[HASH_REGIONS_MAX];
  UINTN Count;
};

BOOLEAN AddRegion(HASH_REGION_LIST *List, const UINT8 *Base, UINTN Size) {
  if (List->Count == HASH_REGIONS_MAX) {
    return FALSE;
  }
  List->Bases[List->Count] = Base;
  List->Sizes[List->Count] = Size;
  List->Count++;
  return TRUE;
}

// The few header fields the digest needs, whichever optional header form the image has.
struct HASH_LAYOUT {
  UINT16 NumberOfSections;
  UINT16 SizeOfOptionalHeader;
  UINT32 NumberOfRvaAndSizes;
  UINT32 SizeOfHeaders;
  UINT32 SecurityDirectoryOffset;  // within the NT headers
  EFI_IMAGE_DATA_DIRECTORY Security;
};

BOOLEAN ReadLayout(const UINT8 *NtHeaders, HASH_LAYOUT *Layout) {
  const auto *Pe32 = reinterpret_cast<const EFI_IMAGE_NT_HEADERS32 *>(NtHeaders);
  const auto *Pe32Plus = reinterpret_cast<const EFI_IMAGE_NT_HEADERS64 *>(NtHeaders);
  Layout->NumberOfSections = Pe32->FileHeader.NumberOfSections;
  Layout->SizeOfOptionalHeader = Pe32->FileHeader.SizeOfOptionalHeader;
  UINT16 Magic = Pe32->OptionalHeader.Magic;
  // An IA64 image may carry the PE32 magic with the PE32+ layout.
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && Pe32->FileHeader.Machine != IMAGE_FILE_MACHINE_IA64) {
    Layout->NumberOfRvaAndSizes = Pe32->OptionalHeader.NumberOfRvaAndSizes;
    Layout->SizeOfHeaders = Pe32->OptionalHeader.SizeOfHeaders;
    Layout->SecurityDirectoryOffset = NT_HEADERS32_SECURITY_DIR_OFFSET;
    CopyMem(&Layout->Security, &Pe32->OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY],
            sizeof(Layout->Security));
    return TRUE;
  }
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC || Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Layout->NumberOfRvaAndSizes = Pe32Plus->OptionalHeader.NumberOfRvaAndSizes;
    Layout->SizeOfHeaders = Pe32Plus->OptionalHeader.SizeOfHeaders;
    Layout->SecurityDirectoryOffset = NT_HEADERS64_SECURITY_DIR_OFFSET;
    CopyMem(&Layout->Security, &Pe32Plus->OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY],
            sizeof(Layout->Security));
    return TRUE;
  }
  return FALSE;
}

// Header regions: everything before the checksum, then up to the security directory entry and
// after it (or up to the end of the headers when there is no such entry).
BOOLEAN AddHeaderRegions(HASH_REGION_LIST *List, const HASH_LAYOUT &Layout) {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  const UINTN NtOffset = (UINTN)(C.NtHeaders - C.ImageBase);
  const UINTN HeadersEnd = Layout.SizeOfHeaders;
  if (HeadersEnd > C.ImageSize) {
    return FALSE;
  }
  AddRegion(List, C.ImageBase, NtOffset + NT_HEADERS_CHECKSUM_OFFSET);
  const UINTN AfterChecksum = NtOffset + NT_HEADERS_AFTER_CHECKSUM_OFFSET;
  if (Layout.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    if (HeadersEnd <= AfterChecksum) {
      return FALSE;
    }
    return AddRegion(List, C.ImageBase + AfterChecksum, HeadersEnd - AfterChecksum);
  }
  const UINTN SecurityEntry = NtOffset + Layout.SecurityDirectoryOffset;
  const UINTN AfterSecurityEntry = SecurityEntry + sizeof(EFI_IMAGE_DATA_DIRECTORY);
  if (HeadersEnd <= AfterSecurityEntry) {
    return FALSE;
  }
  AddRegion(List, C.ImageBase + AfterChecksum, SecurityEntry - AfterChecksum);
  return AddRegion(List, C.ImageBase + AfterSecurityEntry, HeadersEnd - AfterSecurityEntry);
}

// Copies the section headers that hold data into Sorted, ascending by PointerToRawData; a header
// equal to one already placed goes after it. Empty sections add no region, so where they would
// sort changes nothing; leaving them out keeps the sort short for images with many of them.
BOOLEAN SortSections(const UINT8 *SectionTable, UINT32 NumberOfSections, UINTN MaxPlaced,
                     EFI_IMAGE_SECTION_HEADER *Sorted, UINTN *Placed) {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  *Placed = 0;
  for (UINT32 Index = 0; Index < NumberOfSections; Index++) {
    const UINT8 *Header = SectionTable + (UINTN)Index * sizeof(EFI_IMAGE_SECTION_HEADER);
    if ((UINTN)(Header - C.ImageBase) + sizeof(EFI_IMAGE_SECTION_HEADER) > C.ImageSize) {
      return FALSE;
    }
    EFI_IMAGE_SECTION_HEADER Section;
    CopyMem(&Section, Header, sizeof(Section));
    if (Section.SizeOfRawData == 0) {
      continue;
    }
    if (*Placed == MaxPlaced) {
      return FALSE;  // more regions than one digest takes
    }
    UINTN Position = *Placed;
    while (Position > 0 && Sorted[Position - 1].PointerToRawData > Section.PointerToRawData) {
      CopyMem(&Sorted[Position], &Sorted[Position - 1], sizeof(Section));
      Position--;
    }
    CopyMem(&Sorted[Position], &Section, sizeof(Section));
    (*Placed)++;
  }
  return TRUE;
}

BOOLEAN CollectRegions(HASH_REGION_LIST *List, const HASH_LAYOUT &Layout, EFI_IMAGE_SECTION_HEADER *Sorted) {
  const VERIFICATION_CONTEXT &C = VerificationContext;
  if (!AddHeaderRegions(List, Layout)) {
    return FALSE;
  }
  const UINT64 SectionTableOffset =
      (UINT64)(C.NtHeaders - C.ImageBase) + NT_HEADERS_FIXED_SIZE + Layout.SizeOfOptionalHeader;
  if (SectionTableOffset > C.ImageSize) {
    return FALSE;
  }
  UINTN Placed = 0;
  if (!SortSections(C.ImageBase + SectionTableOffset, Layout.NumberOfSections, HASH_REGIONS_MAX - List->Count,
                    Sorted, &Placed)) {
    return FALSE;
  }
  UINT64 SumOfBytesHashed = Layout.SizeOfHeaders;
  for (UINTN Index = 0; Index < Placed; Index++) {
    const EFI_IMAGE_SECTION_HEADER &Section = Sorted[Index];
    if ((UINT64)Section.PointerToRawData + Section.SizeOfRawData > C.ImageSize) {
      return FALSE;
    }
    SumOfBytesHashed += Section.SizeOfRawData;
    if (SumOfBytesHashed > C.ImageSize) {
      return FALSE;
    }
    if (!AddRegion(List, C.ImageBase + Section.PointerToRawData, Section.SizeOfRawData)) {
      return FALSE;
    }
  }
  // Data after the last section, except the certificate table at the end of the file.
  if (C.ImageSize > SumOfBytesHashed) {
    const UINT64 CertSize =
        Layout.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY ? Layout.Security.Size : 0;
    if (SumOfBytesHashed + CertSize > C.ImageSize) {
      return FALSE;
    }
    if (SumOfBytesHashed + CertSize < C.ImageSize) {
      return AddRegion(List, C.ImageBase + SumOfBytesHashed, (UINTN)(C.ImageSize - CertSize - SumOfBytesHashed));
    }
  }
  return TRUE;
}

}  // namespace

BOOLEAN HashImageWithAlgorithm(UINT32 Algorithm) {
  VERIFICATION_CONTEXT &C = VerificationContext;
  ZeroMem(C.Digest, sizeof(C.Digest));
  if (Algorithm >= sizeof(mDigestAlgorithms) / sizeof(mDigestAlgorithms[0])) {
    return FALSE;
  }
  const DIGEST_ALGORITHM &A = mDigestAlgorithms[Algorithm];
  C.DigestSize = A.DigestSize;
  CopyMem(&C.DigestType, A.DigestType, sizeof(EFI_GUID));
  C.CurrentAlgorithm = Algorithm;

  // The header checks came first; these bounds only keep a caller that skipped them inside the buffer.
  if (SignatureServices == NULL || C.ImageBase == NULL || C.NtHeaders < C.ImageBase ||
      (UINTN)(C.NtHeaders - C.ImageBase) > C.ImageSize ||
      C.ImageSize - (UINTN)(C.NtHeaders - C.ImageBase) < sizeof(EFI_IMAGE_NT_HEADERS32)) {
    return FALSE;
  }
  HASH_LAYOUT Layout;
  if (!ReadLayout(C.NtHeaders, &Layout)) {
    return FALSE;
  }
  if ((UINT64)Layout.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER) > C.ImageSize) {
    return FALSE;
  }
  EFI_IMAGE_SECTION_HEADER *Sorted = NULL;
  if (Layout.NumberOfSections != 0) {
    Sorted = static_cast<EFI_IMAGE_SECTION_HEADER *>(
        AllocateZeroPool((UINTN)Layout.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER)));
    if (Sorted == NULL) {
      return FALSE;
    }
  }
  HASH_REGION_LIST List;
  List.Count = 0;
  BOOLEAN Hashed = FALSE;
  if (CollectRegions(&List, Layout, Sorted)) {
    EFI_STATUS Status = SignatureServices->HashRegions(SignatureServices, A.HashAlgorithm, List.Count, List.Bases,
                                                       List.Sizes, C.Digest);
    Hashed = !EFI_ERROR(Status);
  }
  FreePool(Sorted);
  return Hashed;
}

EFI_STATUS HashImageForSignedData(const UINT8 *SignedData, UINTN SignedDataSize) {
  if (SignatureServices == NULL) {
    return EFI_NOT_READY;
  }
  UINT8 Algorithm = 0xFF;
  VOID *Result = &Algorithm;
  UINTN ResultSize = 0;
  EFI_STATUS Status = SignatureServices->ProcessSignedData(SignatureServices, SignedData, SignedDataSize, NULL, 0,
                                                           &Result, &ResultSize, SIG_REQUEST_DIGEST_ALGORITHM,
                                                           SIG_MODE_DIGEST_ALGORITHM);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Result == NULL) {
    return EFI_UNSUPPORTED;
  }
  Algorithm = *static_cast<const UINT8 *>(Result);
  if (Algorithm > HASH_ALGORITHM_SHA512) {
    return EFI_UNSUPPORTED;
  }
  return HashImageWithAlgorithm(Algorithm) ? Status : EFI_SECURITY_VIOLATION;
}

}  // namespace ImageSecurityDxe
