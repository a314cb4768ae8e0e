// Arbitrary bytes as a platform file. Beyond the sanitizers: the parser gives either a description
// or one line that names the file and a JSON pointer, never both and never neither.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/board/PlatformDescription.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string problem;
  const auto description =
      dxe_emu::ParsePlatformDescription(text, "fuzz.json", DXE_SOURCE_DIR "/examples", &problem);
  if (description) {
    Check(problem.empty());
    Check(description->events.size() == 4);
  } else {
    Check(problem.starts_with("fuzz.json: /"));
    Check(problem.find('\n') == std::string::npos);
  }
  return 0;
}
