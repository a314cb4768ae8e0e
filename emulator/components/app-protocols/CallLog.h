// The calls an application makes into one of the platform's protocols: each is traced under the
// protocol's kind ("EFI_RNG_PROTOCOL.GetRNG 32 bytes -> EFI_SUCCESS") and counted per member for
// run's report.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "Uefi/Status.h"

namespace emu {

class Emulator;

class CallLog {
 public:
  CallLog(Emulator &emu, std::string_view kind, std::string_view protocol) : emu_(emu), kind_(kind), protocol_(protocol) {}
  // Counts the member and traces "<protocol>.<member> <args> -> <status>".
  EFI_STATUS Record(std::string_view member, const std::string &args, EFI_STATUS status);
  // The same for members that answer no status (a BOOLEAN, a count, nothing): `result` as text.
  void RecordResult(std::string_view member, const std::string &args, const std::string &result);
  // "<protocol> <member>" -> how often it was called.
  const std::map<std::string, size_t> &Calls() const { return calls_; }

 private:
  Emulator &emu_;
  std::string kind_, protocol_;
  std::map<std::string, size_t> calls_;
};

// Whether the platform may touch `size` bytes a guest handed it at `block` (inside one of the
// platform's allocations, or host memory that can be read, as the loader's rules have it): empty
// when so, else why not. A refused buffer is answered EFI_INVALID_PARAMETER, never followed.
std::string GuestBlockRefused(std::string_view what, const void *block, size_t size);

// Text of a guest string for a trace line: at most `limit` characters, "NULL" for no string.
std::string TraceText(const char16_t *text, size_t limit = 64);

}  // namespace emu
