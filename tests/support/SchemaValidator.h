// The JSON Schema validator the schema tests run (tests/support/validate-schema.py), and the python3
// that can run it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/ProgramRun.h"

namespace dxetest {

inline const std::filesystem::path kSchemaValidator =
    std::filesystem::path(DXE_SOURCE_DIR) / "tests/support/validate-schema.py";

// The first python3 with the jsonschema module: the one on PATH, else the system's (where
// Debian's python3-jsonschema installs). None: the schema tests skip.
inline const std::optional<std::string> &SchemaPython() {
  static const std::optional<std::string> python = []() -> std::optional<std::string> {
    for (const char *candidate : {"python3", "/usr/bin/python3"})
      if (RunCommand(std::string(candidate) + " -c 'import jsonschema'").exitCode == 0) return candidate;
    return std::nullopt;
  }();
  return python;
}

}  // namespace dxetest
