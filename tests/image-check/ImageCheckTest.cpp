// The check itself must catch each kind of wrong image: mutations of a real one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "IndustryStandard/PeImage.h"
#include "tests/image-check/ImageCheck.h"

namespace {

// Runs CheckImage over a real driver image, over one without fixups and over copies with one
// property spoiled, expecting no problem or exactly the matching text. Each case starts from a
// fresh copy read from disk, and the patch positions are worked out from that copy's own headers.
// This constant is relative to the optional header, so it is added to OptionalOffset.
constexpr size_t kDirectories = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);

std::vector<uint8_t> KitTestImage() {
  std::ifstream in(DXE_FIRMWARE_DIR "/tests/fixtures/firmware/KitTestImage.drv", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The DOS header holds the PE header's offset at 0x3C. Past the 4-byte signature and the 20-byte
// file header, an offset of 0x80 gives 0x98.
size_t OptionalOffset(const std::vector<uint8_t> &image) {
  uint32_t lfanew;
  std::memcpy(&lfanew, image.data() + 0x3C, 4);
  return lfanew + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
}

// Copies bytes because the offset may be unaligned. The vector does not grow, so the whole value
// must fit inside it.
template <typename T>
void Poke(std::vector<uint8_t> &image, size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

template <typename T>
T Peek(const std::vector<uint8_t> &image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

struct Mutation {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> apply;
  const char *problem;
};

TEST(ImageCheck, AcceptsTheKitTestImage) {
  const auto image = KitTestImage();
  ASSERT_FALSE(image.empty());
  EXPECT_TRUE(image_check::CheckImage(image).empty());
}

// Code without absolute addresses needs no fixups: lld-link then writes no directory at all.
TEST(ImageCheck, AcceptsARelocatableImageWithoutFixups) {
  auto image = KitTestImage();
  ASSERT_FALSE(image.empty());
  // Directory 5 is the base relocations. Each entry is a 4-byte address and a 4-byte size, so one
  // 64-bit zero clears both.
  Poke<uint64_t>(image, OptionalOffset(image) + kDirectories + 5 * 8, 0);
  EXPECT_TRUE(image_check::CheckImage(image).empty());
}

TEST(ImageCheck, NamesEachWrongProperty) {
  // Machine opens the 20-byte file header, hence minus 20; the characteristics close it, hence
  // minus 2. Cutting to 0x60 bytes keeps the 64-byte DOS header whole, so the check gets as far as
  // the signature.
  const Mutation mutations[] = {
      {"pe32 magic", [](auto &i) { Poke<uint16_t>(i, OptionalOffset(i), 0x10B); }, "magic is not 0x20B (PE32+)"},
      {"machine", [](auto &i) { Poke<uint16_t>(i, OptionalOffset(i) - 20, 0x14C); }, "machine is not 0x8664"},
      {"application subsystem",
       [](auto &i) { Poke<uint16_t>(i, OptionalOffset(i) + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem), 10); },
       "subsystem is not 11"},
      {"relocations stripped",
       [](auto &i) { Poke<uint16_t>(i, OptionalOffset(i) - 2, uint16_t(Peek<uint16_t>(i, OptionalOffset(i) - 2) | 1)); },
       "relocations stripped"},
      {"relocation directory without size",
       [](auto &i) { Poke<uint32_t>(i, OptionalOffset(i) + kDirectories + 5 * 8 + 4, 0); },
       "malformed base-relocation directory"},
      {"import directory",
       [](auto &i) { Poke<uint32_t>(i, OptionalOffset(i) + kDirectories + 1 * 8 + 4, 40); },
       "has an import directory"},
      {"truncated", [](auto &i) { i.resize(0x60); }, "no PE signature"},
  };
  for (const Mutation &m : mutations) {
    auto image = KitTestImage();
    m.apply(image);
    const auto problems = image_check::CheckImage(image);
    // Exactly one problem: a mutation must not set off a second complaint.
    ASSERT_EQ(problems.size(), 1u) << m.name;
    EXPECT_EQ(problems[0], m.problem) << m.name;
  }
}

}  // namespace
