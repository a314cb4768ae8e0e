#include "emulator/components/app-protocols/CallLog.h"

#include "emulator/core/Emulator.h"

namespace emu {

EFI_STATUS CallLog::Record(std::string_view member, const std::string &args, EFI_STATUS status) {
  RecordResult(member, args, StatusName(status));
  return status;
}

void CallLog::RecordResult(std::string_view member, const std::string &args, const std::string &result) {
  ++calls_[protocol_ + " " + std::string(member)];
  emu_.Trace().Add(kind_, protocol_ + "." + std::string(member) + (args.empty() ? "" : " " + args) + " -> " + result);
}

std::string GuestBlockRefused(std::string_view what, const void *block, size_t size) {
  const Emulator *emu = Emulator::Current();
  if (emu == nullptr) return std::string(what) + ": no platform";
  return emu->RefusedBlock(what, block, size);
}

std::string TraceText(const char16_t *text, size_t limit) {
  if (text == nullptr) return "NULL";
  std::u16string cut;
  size_t i = 0;
  for (; text[i] != 0 && i < limit; ++i) cut += text[i];
  return "\"" + ToUtf8(cut) + (text[i] != 0 ? "...\"" : "\"");
}

}  // namespace emu
