// Header inspection of PE32, PE32+ and TE images, and the bounded reads that feed it from an
// image in memory. Every offset taken from the image is computed in 64 bits, so no rule can be
// passed by wrapping a 32-bit sum.
#include "kit/Memory.h"
#include "image-security/verification/Verification.h"

namespace ImageSecurityDxe {

namespace {

// Checks the headers of an image step by step and fills a PE_IMAGE_INFO from them, fetching bytes
// only through the caller's ImageRead callback. GetPeImageInfo reads the DOS header, then the PE
// or TE header, and the matching check reduces either form to HEADER_FACTS, which the section
// check and the CodeView search share. The two read callbacks differ only in where their bound
// comes from: the verification context, or this variable, which has to be set before an image is
// read with ImageReadPlain.
UINTN mPlainReadBound = 0;

constexpr UINT64 MAX_FILE_OFFSET = 0xFFFFFFFFULL;
// Size of the TE header itself, 40 bytes, which takes the place of the stripped bytes.
constexpr UINT32 TE_STRIPPED_BASE = sizeof(EFI_TE_IMAGE_HEADER);

// Copies the whole request or fails; it never shortens *ReadSize. A Bound of 0 refuses every read.
EFI_STATUS ReadWithin(VOID *Handle, UINTN FileOffset, UINTN *ReadSize, VOID *Buffer, UINTN Bound) {
  if (Handle == NULL || ReadSize == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Image offsets are 32-bit quantities; a read must not reach past 4 GiB nor past the buffer.
  if (FileOffset > MAX_FILE_OFFSET || MAX_FILE_OFFSET - FileOffset < *ReadSize) {
    return EFI_INVALID_PARAMETER;
  }
  // The test above keeps this sum below 4 GiB. An offset equal to Bound fails even for a read of
  // zero bytes.
  if (FileOffset >= Bound || FileOffset + *ReadSize > Bound) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Source = static_cast<UINT8 *>(Handle) + FileOffset;
  // The copy is skipped when the caller passes the source bytes themselves as the buffer.
  if (*ReadSize != 0 && Source != Buffer) {
    CopyMem(Buffer, Source, *ReadSize);
  }
  return EFI_SUCCESS;
}

// One read of exactly Size bytes; a failing or short read is an image read error.
EFI_STATUS ReadExact(PE_IMAGE_INFO *Info, UINT64 Offset, UINTN Size, VOID *Buffer) {
  UINTN Read = Size;
  EFI_STATUS Status = Info->ImageRead(Info->Handle, (UINTN)Offset, &Read, Buffer);
  if (EFI_ERROR(Status)) {
    Info->ImageError = IMAGE_ERROR_IMAGE_READ;
    return Status;
  }
  // ReadWithin never reads short, but ImageRead is supplied by the caller and another reader may.
  if (Read != Size) {
    Info->ImageError = IMAGE_ERROR_IMAGE_READ;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Probes one byte to learn whether a range ends inside the file. The checks know no file size, so
// the reader's own bound decides; callers pass the last byte of the range.
EFI_STATUS ReadableByte(PE_IMAGE_INFO *Info, UINT64 Offset) {
  UINT8 Byte;
  return ReadExact(Info, Offset, 1, &Byte);
}

EFI_STATUS Inconsistent(PE_IMAGE_INFO *Info) {
  Info->ImageError = IMAGE_ERROR_UNSUPPORTED;
  return EFI_UNSUPPORTED;
}

// What the checks and the later steps need from either header form.
struct HEADER_FACTS {
  UINT64 SectionTableOffset;
  UINT32 NumberOfSections;
  INT64 Adjust;  // TE: StrippedSize - 40, by which section offsets are lowered; PE: 0
  UINT64 ImageBase;
  BOOLEAN HasDebugDirectory;
  EFI_IMAGE_DATA_DIRECTORY DebugDirectory;
};

// Derives the header size and the shift of a TE image. With StrippedSize 456 and BaseOfCode 4096,
// SizeOfHeaders is 4096 - 456 + 40 = 3680 and Adjust is 416; a section at address 4096 then lies
// at 4096 - 416 = 3680, right behind the headers.
EFI_STATUS CheckTeHeader(PE_IMAGE_INFO *Info, const EFI_TE_IMAGE_HEADER &Te, HEADER_FACTS *Facts) {
  Info->IsTeImage = TRUE;
  Info->Machine = Te.Machine;
  Info->ImageType = Te.Subsystem;
  // Both comparisons must hold before the subtractions below: they keep SizeOfHeaders above 40 and
  // Adjust above 0.
  if (Te.StrippedSize <= TE_STRIPPED_BASE || Te.BaseOfCode <= Te.StrippedSize) {
    return Inconsistent(Info);
  }
  Info->SizeOfHeaders = (UINTN)Te.BaseOfCode - Te.StrippedSize + TE_STRIPPED_BASE;
  EFI_STATUS Status = ReadableByte(Info, Info->SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (const EFI_IMAGE_DATA_DIRECTORY &Directory : Te.DataDirectory) {
    // A directory that has a size but no address contradicts itself. An entirely empty one is
    // allowed.
    if (Directory.Size != 0 && Directory.VirtualAddress == 0) {
      return Inconsistent(Info);
    }
  }
  Facts->SectionTableOffset = (UINT64)Info->PeCoffHeaderOffset + sizeof(EFI_TE_IMAGE_HEADER);
  Facts->NumberOfSections = Te.NumberOfSections;
  Facts->Adjust = (INT64)Te.StrippedSize - TE_STRIPPED_BASE;
  // Raised by the same amount by which section addresses are lowered, so base plus address still
  // gives the linked location.
  Facts->ImageBase = Te.ImageBase + (UINT64)Facts->Adjust;
  Facts->HasDebugDirectory = TRUE;
  Facts->DebugDirectory = Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  // A TE header has no characteristics word, so an empty relocation directory is what marks the
  // relocations as stripped.
  Info->RelocationsStripped = Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress == 0 &&
                              Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0;
  return EFI_SUCCESS;
}

// The fields of the optional header both PE forms share, read from whichever is present.
struct PE_FIELDS {
  UINT32 NumberOfRvaAndSizes;
  UINT32 FixedOptionalSize;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 SectionAlignment;
  UINT16 Subsystem;
  UINT64 ImageBase;
  const EFI_IMAGE_DATA_DIRECTORY *DataDirectory;
};

// Fills Info and Facts only after the consistency checks, apart from Machine and ImageError, which
// are set earlier.
EFI_STATUS CheckPeHeader(PE_IMAGE_INFO *Info, const EFI_IMAGE_OPTIONAL_HEADER_UNION &Hdr, HEADER_FACTS *Facts) {
  if (Hdr.Pe32.Signature != EFI_IMAGE_NT_SIGNATURE) {
    Info->ImageError = IMAGE_ERROR_INVALID_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  PE_FIELDS F;
  if (Hdr.Pe32.OptionalHeader.Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    const EFI_IMAGE_OPTIONAL_HEADER32 &O = Hdr.Pe32.OptionalHeader;
    F = {O.NumberOfRvaAndSizes, OPTIONAL_HEADER32_FIXED_SIZE, O.SizeOfImage, O.SizeOfHeaders, O.SectionAlignment,
         O.Subsystem, O.ImageBase, O.DataDirectory};
  } else if (Hdr.Pe32.OptionalHeader.Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    const EFI_IMAGE_OPTIONAL_HEADER64 &O = Hdr.Pe32Plus.OptionalHeader;
    F = {O.NumberOfRvaAndSizes, OPTIONAL_HEADER64_FIXED_SIZE, O.SizeOfImage, O.SizeOfHeaders, O.SectionAlignment,
         O.Subsystem, O.ImageBase, O.DataDirectory};
  } else {
    Info->ImageError = IMAGE_ERROR_INVALID_SIGNATURE;
    return EFI_UNSUPPORTED;
  }
  const EFI_IMAGE_FILE_HEADER &File = Hdr.Pe32.FileHeader;
  Info->Machine = File.Machine;

  // End of the optional header and start of the section table. A header at 128 with a 224-byte
  // optional header gives 128 + 24 + 224 = 376.
  UINT64 HeaderEnd = (UINT64)Info->PeCoffHeaderOffset + NT_HEADERS_FIXED_SIZE + File.SizeOfOptionalHeader;
  // The order matters: the count is capped before it is multiplied, and each size is known to
  // exceed HeaderEnd before HeaderEnd is subtracted. The section table must fit within the
  // headers: with HeaderEnd 376 and SizeOfHeaders 1024, (1024 - 376) / 40 allows 16 sections and
  // refuses 17. SizeOfImage must leave room for at least one more than the image declares.
  if (F.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      File.SizeOfOptionalHeader != F.FixedOptionalSize + 8 * F.NumberOfRvaAndSizes ||
      F.SizeOfImage <= HeaderEnd || (F.SizeOfImage - HeaderEnd) / sizeof(EFI_IMAGE_SECTION_HEADER) <= File.NumberOfSections ||
      F.SizeOfHeaders <= HeaderEnd || F.SizeOfHeaders >= F.SizeOfImage ||
      (F.SizeOfHeaders - HeaderEnd) / sizeof(EFI_IMAGE_SECTION_HEADER) < File.NumberOfSections) {
    return Inconsistent(Info);
  }
  EFI_STATUS Status = ReadableByte(Info, (UINT64)F.SizeOfHeaders - 1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The directory exists only if the image declares more than 4 entries. Its address is a file
  // offset, so it is compared with file limits without being mapped through a section.
  if (F.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const EFI_IMAGE_DATA_DIRECTORY &Security = F.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY];
    if (Security.Size != 0) {
      UINT64 End = (UINT64)Security.VirtualAddress + Security.Size;
      if (End > MAX_FILE_OFFSET) {
        return Inconsistent(Info);
      }
      Status = ReadableByte(Info, End - 1);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  Info->ImageType = F.Subsystem;
  Info->ImageSize = F.SizeOfImage;
  Info->SectionAlignment = F.SectionAlignment;
  Info->SizeOfHeaders = F.SizeOfHeaders;
  Info->RelocationsStripped = (File.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;

  Facts->SectionTableOffset = HeaderEnd;
  Facts->NumberOfSections = File.NumberOfSections;
  Facts->Adjust = 0;
  Facts->ImageBase = F.ImageBase;
  // With 6 or fewer directories there is no debug entry, and the zeroed DebugDirectory is left
  // alone.
  Facts->HasDebugDirectory = F.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
  if (Facts->HasDebugDirectory) {
    Facts->DebugDirectory = F.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  }
  return EFI_SUCCESS;
}

BOOLEAN IsSupportedMachine(UINT16 Machine) {
  return Machine == IMAGE_FILE_MACHINE_X64 || Machine == IMAGE_FILE_MACHINE_EBC ||
         Machine == IMAGE_FILE_MACHINE_I386 || Machine == IMAGE_FILE_MACHINE_ARM64;
}

// Every section holding data lies after the headers and inside the file. The TE image's end is
// the end of its last section.
EFI_STATUS CheckSections(PE_IMAGE_INFO *Info, const HEADER_FACTS &Facts) {
  EFI_IMAGE_SECTION_HEADER Section;
  for (UINT32 Index = 0; Index < Facts.NumberOfSections; Index++) {
    EFI_STATUS Status = ReadExact(Info, Facts.SectionTableOffset + (UINT64)Index * sizeof(Section), sizeof(Section),
                                  &Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Done before sections without raw data are skipped, because the last one may occupy memory
    // only. Address 8192, size 512 and Adjust 416 give an image size of 8288.
    if (Info->IsTeImage && Index + 1 == Facts.NumberOfSections) {
      Info->ImageSize = (UINT64)((INT64)Section.VirtualAddress + Section.VirtualSize - Facts.Adjust);
    }
    if (Section.SizeOfRawData == 0) {
      continue;
    }
    // Signed arithmetic: lowering a small offset can give a negative value, which the comparison
    // below then catches instead of seeing a huge unsigned number.
    INT64 VirtualAddress = (INT64)Section.VirtualAddress - Facts.Adjust;
    INT64 RawData = (INT64)Section.PointerToRawData - Facts.Adjust;
    if (VirtualAddress < (INT64)Info->SizeOfHeaders || RawData < (INT64)Info->SizeOfHeaders ||
        (UINT64)RawData + Section.SizeOfRawData > MAX_FILE_OFFSET) {
      return Inconsistent(Info);
    }
    Status = ReadableByte(Info, (UINT64)RawData + Section.SizeOfRawData - 1);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Finds the CodeView entry of the debug directory. Not finding one is no error.
EFI_STATUS FindCodeViewEntry(PE_IMAGE_INFO *Info, const HEADER_FACTS &Facts) {
  if (!Facts.HasDebugDirectory || Facts.DebugDirectory.Size == 0) {
    return EFI_SUCCESS;
  }
  const UINT64 Address = Facts.DebugDirectory.VirtualAddress;
  INT64 FileOffset = 0;
  BOOLEAN Found = FALSE;
  EFI_IMAGE_SECTION_HEADER Section;
  for (UINT32 Index = 0; Index < Facts.NumberOfSections && !Found; Index++) {
    EFI_STATUS Status = ReadExact(Info, Facts.SectionTableOffset + (UINT64)Index * sizeof(Section), sizeof(Section),
                                  &Section);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The sum is taken in 64 bits, so a section close to 4 GiB does not wrap. The end is
    // exclusive.
    if (Address >= Section.VirtualAddress && Address < (UINT64)Section.VirtualAddress + Section.VirtualSize) {
      // Turns the address into a file offset. Address 0x3010 in a PE section at 0x3000 with raw
      // data at 0x1200 gives 0x1210.
      FileOffset = (INT64)(Address - Section.VirtualAddress) + ((INT64)Section.PointerToRawData - Facts.Adjust);
      Found = TRUE;
    }
  }
  if (!Found || FileOffset <= 0) {
    return EFI_SUCCESS;
  }
  // Rounds down, so a trailing partial entry is not read.
  const UINT32 Entries = Facts.DebugDirectory.Size / sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  for (UINT32 Index = 0; Index < Entries; Index++) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
    EFI_STATUS Status = ReadExact(Info, (UINT64)FileOffset + (UINT64)Index * sizeof(Entry), sizeof(Entry), &Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry.Type == EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
      // Address of the entry itself, not of its data: the second entry of a directory at 0x3010 is
      // at 0x3010 + 28 = 0x302C.
      Info->DebugDirectoryEntryRva = (UINT32)(Address + (UINT64)Index * sizeof(Entry));
      // Debug data outside every section still has to be placed after the image when loaded.
      if (!Info->IsTeImage && Entry.RVA == 0 && Entry.FileOffset != 0) {
        Info->ImageSize += Entry.SizeOfData;
      }
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// VerificationContext.ImageSize must already describe the image behind Handle.
EFI_STATUS EFIAPI ImageReadBounded(VOID *Handle, UINTN FileOffset, UINTN *ReadSize, VOID *Buffer) {
  return ReadWithin(Handle, FileOffset, ReadSize, Buffer, VerificationContext.ImageSize);
}

EFI_STATUS EFIAPI ImageReadPlain(VOID *Handle, UINTN FileOffset, UINTN *ReadSize, VOID *Buffer) {
  return ReadWithin(Handle, FileOffset, ReadSize, Buffer, mPlainReadBound);
}

// The bound stays in force until the next call, so it has to be set again for each image.
VOID SetPlainReadBound(UINTN Size) { mPlainReadBound = Size; }

// Callers should zero Info first, setting only Handle and ImageRead: IsTeImage, for one, is only
// ever set to TRUE here and would otherwise carry over from another image. After a failure the
// fields filled in so far remain.
EFI_STATUS GetPeImageInfo(PE_IMAGE_INFO *Info) {
  if (Info == NULL || Info->ImageRead == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Info->ImageError = IMAGE_ERROR_SUCCESS;

  EFI_IMAGE_DOS_HEADER Dos;
  EFI_STATUS Status = ReadExact(Info, 0, sizeof(Dos), &Dos);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without a DOS header the image is taken to start directly with its PE or TE header.
  Info->PeCoffHeaderOffset = Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;

  EFI_IMAGE_OPTIONAL_HEADER_UNION Hdr;
  // Reads all 264 bytes of the largest form before the form is known, so an image with fewer bytes
  // after this offset is refused, even a TE image whose header needs only 40.
  Status = ReadExact(Info, Info->PeCoffHeaderOffset, sizeof(Hdr), &Hdr);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  HEADER_FACTS Facts;
  ZeroMem(&Facts, sizeof(Facts));
  Status = Hdr.Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE ? CheckTeHeader(Info, Hdr.Te, &Facts)
                                                              : CheckPeHeader(Info, Hdr, &Facts);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!IsSupportedMachine(Info->Machine)) {
    return EFI_UNSUPPORTED;
  }
  Status = CheckSections(Info, Facts);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Set only after the sections pass, so a failed inspection leaves the load address as the caller
  // had it.
  Info->ImageAddress = Facts.ImageBase;
  Info->DestinationAddress = 0;
  Info->DebugDirectoryEntryRva = 0;
  return FindCodeViewEntry(Info, Facts);
}

}  // namespace ImageSecurityDxe
