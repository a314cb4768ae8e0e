// HOB list builder.
#include "emulator/core/HobBuilder.h"

#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

// Turns each HOB into its own byte vector as it is added, then joins the vectors into one list.
// The Add methods encode at once and append to hobs_, so call order is list order. The setters
// just record options that Build and Size read later, so they may be called before or after the
// Add methods. Build takes the end offset from Size before writing, because the handoff HOB comes
// first yet holds the address of the list's end; the two must therefore count the same parts.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// The length covers the whole HOB, header included, and must fit the 16-bit length field. 0xFFFF
// passes; 0x10000 throws, where a plain cast would store 0.
EFI_HOB_GENERIC_HEADER Header(UINT16 type, size_t length) {
  if (length > 0xFFFF) throw std::length_error("HOB longer than 64 KiB");
  return EFI_HOB_GENERIC_HEADER{type, static_cast<UINT16>(length), 0};
}

}  // namespace

HobBuilder& HobBuilder::SetBootMode(UINT32 bootMode) {
  bootMode_ = bootMode;
  return *this;
}

HobBuilder& HobBuilder::AddGuid(const EFI_GUID& name, const void* data, size_t size) {
  // With a 24-byte header and name, 5 data bytes give 29, rounded up to 32; no data leaves 24. The
  // longest rounded length that fits is 65528, which allows 65504 data bytes.
  const size_t length = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~size_t{7};
  EFI_HOB_GUID_TYPE hob{Header(EFI_HOB_TYPE_GUID_EXTENSION, length), name};
  std::vector<uint8_t> bytes = Bytes(hob);
  bytes.resize(length, 0);
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (size) std::memcpy(bytes.data() + sizeof hob, data, size);
  hobs_.push_back(std::move(bytes));
  return *this;
}

HobBuilder& HobBuilder::AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  hobs_.push_back(Bytes(EFI_HOB_FIRMWARE_VOLUME{Header(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)), base, length}));
  return *this;
}

HobBuilder& HobBuilder::AddFv2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID& fvName,
                               const EFI_GUID& fileName) {
  hobs_.push_back(Bytes(EFI_HOB_FIRMWARE_VOLUME2{Header(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2)), base,
                                                 length, fvName, fileName}));
  return *this;
}

HobBuilder& HobBuilder::AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus,
                               bool extractedFv, const EFI_GUID& fvName, const EFI_GUID& fileName) {
  EFI_HOB_FIRMWARE_VOLUME3 hob{};
  hob.Header = Header(EFI_HOB_TYPE_FV3, sizeof hob);
  hob.BaseAddress = base;
  hob.Length = length;
  hob.AuthenticationStatus = authenticationStatus;
  hob.ExtractedFv = extractedFv ? TRUE : FALSE;
  hob.FvName = fvName;
  hob.FileName = fileName;
  hobs_.push_back(Bytes(hob));
  return *this;
}

HobBuilder& HobBuilder::AddRaw(const std::vector<uint8_t>& bytes) {
  hobs_.push_back(bytes);
  return *this;
}

HobBuilder& HobBuilder::OmitHandoff(bool omit) {
  omitHandoff_ = omit;
  return *this;
}

HobBuilder& HobBuilder::OmitEnd(bool omit) {
  omitEnd_ = omit;
  return *this;
}

HobBuilder& HobBuilder::OverrideEndOfHobList(EFI_PHYSICAL_ADDRESS value) {
  // Build reads this while filling the handoff HOB, so it has no effect when that HOB is omitted.
  endOverride_ = value;
  return *this;
}

size_t HobBuilder::Size() const {
  size_t size = omitHandoff_ ? 0 : sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const auto& h : hobs_) size += h.size();
  return size + (omitEnd_ ? 0 : sizeof(EFI_HOB_GENERIC_HEADER));
}

std::vector<uint8_t> HobBuilder::Build(EFI_PHYSICAL_ADDRESS base, EFI_PHYSICAL_ADDRESS memoryBottom,
                                       EFI_PHYSICAL_ADDRESS memoryTop) const {
  std::vector<uint8_t> out;
  // Without an end HOB this is the offset just past the last HOB. For a 56-byte handoff and one
  // 32-byte HOB it is 88, so a base of 0x1000 gives 0x1058.
  const size_t endOffset = Size() - (omitEnd_ ? 0 : sizeof(EFI_HOB_GENERIC_HEADER));
  if (!omitHandoff_) {
    EFI_HOB_HANDOFF_INFO_TABLE handoff{};
    handoff.Header = Header(EFI_HOB_TYPE_HANDOFF, sizeof handoff);
    handoff.Version = 0x0009;
    handoff.BootMode = bootMode_;
    handoff.EfiMemoryTop = memoryTop;
    handoff.EfiMemoryBottom = memoryBottom;
    handoff.EfiFreeMemoryTop = memoryTop;
    handoff.EfiFreeMemoryBottom = memoryBottom;
    // The PEI convention: EfiEndOfHobList is the address of the end-of-list HOB.
    handoff.EfiEndOfHobList = endOverride_ ? *endOverride_ : base + endOffset;
    out = Bytes(handoff);
  }
  // Nothing is aligned here: a raw HOB whose size is not a multiple of 8 shifts all that follow
  // it.
  for (const auto& h : hobs_) out.insert(out.end(), h.begin(), h.end());
  if (!omitEnd_) {
    auto end = Bytes(Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER)));
    out.insert(out.end(), end.begin(), end.end());
  }
  return out;
}

}  // namespace emu
