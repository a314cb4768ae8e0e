// Test access to the iasl-compiled ACPI fixtures and small helpers for finding objects in them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace acpitest {

// <build>/fixtures/acpi/<Name>.aml; fails the test (and returns empty) when it is missing.
std::vector<uint8_t> LoadFixture(const std::string& name);
std::string FixturePath(const std::string& name);

// Offset of the first object in `table` that starts with `opcode` (1 or 2 bytes) directly followed by
// a PkgLength (when `pkgLength`) and then the NameSeg `name`; SIZE_MAX when there is none.
size_t FindDeclaration(const std::vector<uint8_t>& table, std::vector<uint8_t> opcode, const char* name,
                       bool pkgLength);

// Table bytes whose 8-bit sum is zero.
bool ChecksumValid(const uint8_t* table, size_t length);

}  // namespace acpitest
