// Any bytes as the depex text of a user's driver: the encoder must stay inside them and name a
// column within them; a text it accepts gives a program the dispatcher accepts, whose own text
// (operands as GUIDs) encodes to the same program again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/DepexText.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace {

// One name, so that names are reached too.
bool Resolve(std::string_view name, EFI_GUID *guid) {
  if (name != "P") return false;
  *guid = EFI_GUID_VALUE(0xA0000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::vector<uint8_t> program;
  std::string error;
  if (!depex::FromText(text, Resolve, &program, &error)) {
    if (error.empty() || !program.empty()) std::abort();
    return 0;
  }
  depex::Expression e;
  size_t at = 0;
  if (!depex::Parse(program, &e, &at, &error)) std::abort();
  const std::string again = depex::Text(e, [](const EFI_GUID &g) { return ffs2::GuidText(g); });
  std::vector<uint8_t> second;
  if (!depex::FromText(again, Resolve, &second, &error) || second != program) std::abort();
  return 0;
}
