// What every firmware-flavour driver image must be: PE32+ for x64, an EFI boot-service driver,
// relocatable (a base-relocation directory with content) and self-contained (no imports).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace image_check {
// The problems of one image file; empty when it passes.
std::vector<std::string> CheckImage(std::span<const uint8_t> file);
}  // namespace image_check
