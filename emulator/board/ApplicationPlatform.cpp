#include "emulator/board/ApplicationPlatform.h"

#include "emulator/components/app-protocols/DevicePathText.h"
#include "emulator/components/app-protocols/Pkcs7Verify.h"
#include "emulator/components/app-protocols/UnicodeCollation.h"
#include "emulator/core/Emulator.h"

namespace dxe_emu {
namespace {

struct ApplicationProtocols {
  ApplicationProtocols(emu::Emulator &emu, uint64_t seed)
      : collation(emu), text(emu), rng(emu, seed), memory(emu), pkcs7(emu), initrd(emu) {}
  emu::UnicodeCollationComponent collation;
  emu::DevicePathTextComponent text;
  emu::RngComponent rng;
  emu::MemoryAttributeComponent memory;
  emu::Pkcs7VerifyComponent pkcs7;
  emu::InitrdLoadFile2Component initrd;
  bool initrdInstalled = false;
};

std::unique_ptr<ApplicationProtocols> gProtocols;

}  // namespace

std::optional<uint64_t> ParseRngSeed(const std::string &text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const std::string digits = hex ? text.substr(2) : text;
  const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) return std::nullopt;
  // Leading zeros aside, at most 16 hex or 20 decimal digits; the last decimal one may still overflow.
  const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.size() > (hex ? 16u : 20u)) return std::nullopt;
  if (!hex && significant.size() == 20 && significant > "18446744073709551615") return std::nullopt;
  return significant.empty() ? 0 : std::stoull(significant, nullptr, hex ? 16 : 10);
}

void InstallApplicationProtocols(BootContext &ctx) {
  gProtocols = std::make_unique<ApplicationProtocols>(ctx.emu, ctx.options.rngSeed.value_or(emu::kDefaultRngSeed));
  gProtocols->collation.Install();
  gProtocols->text.Install();
  gProtocols->rng.Install();
  gProtocols->memory.Install();
  gProtocols->pkcs7.Install();
}

bool InstallInitrd(std::vector<uint8_t> bytes) {
  if (!gProtocols || gProtocols->initrd.Install(std::move(bytes)) != EFI_SUCCESS) return false;
  gProtocols->initrdInstalled = true;
  return true;
}

void ReleaseApplicationProtocols() { gProtocols.reset(); }

ApplicationProtocolFacts ApplicationProtocolsSeen() {
  ApplicationProtocolFacts facts;
  if (!gProtocols) return facts;
  ApplicationProtocols &p = *gProtocols;
  facts.rngSeed = p.rng.Seed();
  for (const auto &calls : {p.collation.Calls(), p.text.Calls(), p.rng.Calls(), p.memory.Calls(), p.pkcs7.Calls(),
                            p.initrd.Calls()})
    facts.calls.insert(calls.begin(), calls.end());
  facts.attributeChanges = p.memory.Changes();
  facts.attributeRanges = p.memory.Ranges();
  facts.initrdInstalled = p.initrdInstalled;
  facts.initrdDelivered = p.initrd.Delivered();
  facts.initrdSize = p.initrd.Size();
  return facts;
}

}  // namespace dxe_emu
