// Any bytes as a dependency expression: parsing must stay inside them; an accepted one must
// evaluate, print and explain itself without running off its tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulator/components/firmware-volume/Depex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  depex::Expression e;
  size_t at = 0;
  std::string error;
  if (!depex::Parse({data, size}, &e, &at, &error)) {
    if (at > size || error.empty()) std::abort();
    return 0;
  }
  // "Installed" decided by the GUID's first byte, so both answers occur.
  const depex::Installed installed = [](const EFI_GUID &g) { return (g.Data1 & 1) != 0; };
  const depex::Namer name = [](const EFI_GUID &g) { return std::to_string(g.Data1); };
  const bool holds = depex::Evaluate(e, installed);
  const std::string text = depex::Text(e, name);
  const std::string failing = depex::FailingPart(e, installed, name);
  if (text.empty()) std::abort();
  if (!holds && e.Ordering == depex::Order::None && failing.empty()) std::abort();
  return 0;
}
