/*
 * Loads compiled ACPI tables from the build directory as raw bytes, finds declarations in them by
 * matching byte patterns rather than parsing AML, and checks table checksums.
 */
#include "tests/acpi-table/AcpiFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace acpitest {

std::string FixturePath(const std::string& name) { return std::string(DXE_BINARY_DIR) + "/fixtures/acpi/" + name + ".aml"; }

std::vector<uint8_t> LoadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << FixturePath(name);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t FindDeclaration(const std::vector<uint8_t>& table, std::vector<uint8_t> opcode, const char* name,
                       bool pkgLength) {
  for (size_t i = 0; i + opcode.size() + 4 <= table.size(); ++i) {
    if (std::memcmp(&table[i], opcode.data(), opcode.size()) != 0) {
      continue;
    }
    size_t at = i + opcode.size();
    if (pkgLength) {
      // The top two bits of the first PkgLength byte count the bytes that follow it: 0x4F gives 1,
      // so the name is 2 bytes on. This can pass the loop's bound, hence the second range check.
      at += 1 + (table[at] >> 6);
    }
    if (at + 4 <= table.size() && std::memcmp(&table[at], name, 4) == 0) {
      return i;
    }
  }
  return SIZE_MAX;
}

bool ChecksumValid(const uint8_t* table, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    sum = static_cast<uint8_t>(sum + table[i]);
  }
  return sum == 0;
}

}  // namespace acpitest
