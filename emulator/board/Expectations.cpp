#include "emulator/board/Expectations.h"

#include <algorithm>

#include "Guid/PlatformGuids.h"
#include "emulator/board/ImageSecurityPlatform.h"
#include "emulator/board/SecureBootPlatform.h"
#include "emulator/board/StoragePlatform.h"
#include "emulator/report/ReportModel.h"

namespace dxe_emu {
namespace {

// Setup's SecurityLevel, as the Thunderbolt report's "after" gives it.
constexpr size_t kSecurityLevelOffset = 0x534;

// A list on one line, as JSON writes it (messages keep their control characters escaped).
std::string ListText(const std::vector<std::string> &list) {
  return ReportJson(list).dump(-1, ' ', false, ReportJson::error_handler_t::replace);
}

bool Refusal(EFI_STATUS status) { return status == EFI_ACCESS_DENIED || status == EFI_SECURITY_VIOLATION; }

void Add(std::vector<ExpectationOutcome> &out, std::string name, std::string expected, std::string seen, bool met) {
  out.push_back({std::move(name), std::move(expected), std::move(seen), met});
}

}  // namespace

std::vector<std::string> BootDenials() {
  std::vector<std::string> denials;
  for (const DriverOutcome &d : VolumeDriverOutcomes())
    if (d.refused) denials.push_back(d.name);
  for (const ImageLoadOutcome &i : ImageLoadOutcomes())
    if (Refusal(i.last)) denials.push_back(i.label);
  for (const LoaderOutcome &l : SecureBootOutcomes())
    if (!l.allowed) denials.push_back(l.label);
  return denials;
}

std::vector<ExpectationOutcome> CheckExpectations(const BootContext &ctx) {
  const PlatformDescription &platform = PlatformOf(ctx);
  const ExpectDescription &x = platform.expect;
  std::vector<ExpectationOutcome> out;

  for (const ImageLoadOutcome &o : ImageLoadOutcomes())
    if (o.checked)
      Add(out, "/images/" + std::to_string(o.index) + "/expectedOrigin", o.expectedOrigin, o.seen, o.met);
  const std::vector<LoaderOutcome> loaders = SecureBootOutcomes();
  for (size_t i = 0; i < loaders.size(); ++i) {
    const LoaderOutcome &l = loaders[i];
    if (!l.expectedAllowed) continue;
    Add(out, "/secureBoot/loaders/" + std::to_string(i) + "/expected", l.expected,
        std::string(l.allowed ? "allowed" : "denied") + " (" + l.status + "; " + l.reason + ")",
        *l.expectedAllowed == l.allowed);
  }

  const std::vector<DriverOutcome> drivers = VolumeDriverOutcomes();
  for (const auto &[name, status] : x.drivers) {
    const std::string &wanted = name;
    const auto found = std::find_if(drivers.begin(), drivers.end(), [&](const DriverOutcome &d) { return d.name == wanted; });
    const std::string seen = found == drivers.end() ? "not dispatched" : found->outcome;
    std::string pointer = name;  // as a JSON pointer token
    for (size_t at = 0; (at = pointer.find_first_of("~/", at)) != std::string::npos; at += 2)
      pointer.replace(at, 1, pointer[at] == '~' ? "~0" : "~1");
    Add(out, "/expect/drivers/" + pointer, status, seen, seen == status);
  }
  const std::vector<std::string> denials = BootDenials();
  if (x.denials) {
    std::vector<std::string> want = *x.denials, got = denials;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    Add(out, "/expect/denials", ListText(*x.denials), ListText(denials), want == got);
  }
  if (x.halt)
    Add(out, "/expect/halt", *x.halt ? "true" : "false", ctx.halted ? "true" : "false", *x.halt == ctx.halted);
  if (x.thunderboltLevelAfter) {
    const auto setup = ctx.emu.FindVariable(SETUP_VARIABLE_NAME, SETUP_VARIABLE_GUID);
    const bool has = setup && setup->Data.size() > kSecurityLevelOffset;
    const unsigned level = has ? setup->Data[kSecurityLevelOffset] : 0;
    Add(out, "/expect/thunderboltLevelAfter", std::to_string(*x.thunderboltLevelAfter),
        has ? std::to_string(level) : "no Setup variable", has && level == *x.thunderboltLevelAfter);
  }
  if (x.warnings) {
    const std::vector<std::string> shown = MessageBoxMessages();
    Add(out, "/expect/warnings", ListText(*x.warnings), ListText(shown), *x.warnings == shown);
  }

  // A driver image security refused fails the boot unless the file expects it (its entry status,
  // or a denials list naming it): a platform whose drivers are not trusted is not the platform
  // meant.
  for (const DriverOutcome &d : drivers) {
    if (!d.refused) continue;
    const bool statusExpected = std::any_of(x.drivers.begin(), x.drivers.end(), [&](const auto &e) { return e.first == d.name; });
    const bool denialExpected = x.denials && std::find(x.denials->begin(), x.denials->end(), d.name) != x.denials->end();
    if (statusExpected || denialExpected) continue;
    Add(out, "driver " + d.name, "loaded (its volume trusted by image security)",
        "refused by image security (" + d.outcome + ")", false);
  }
  return out;
}

void WriteSummaryReport(const BootContext &ctx, BootReport &report) {
  const std::vector<DriverOutcome> drivers = VolumeDriverOutcomes();
  const std::vector<std::string> denials = BootDenials();
  const std::vector<ExpectationOutcome> &expectations = ctx.expectations;
  const size_t notMet = static_cast<size_t>(
      std::count_if(expectations.begin(), expectations.end(), [](const ExpectationOutcome &e) { return !e.met; }));

  ReportSection &summary = report.Section("summary", "summary");
  std::string driverText;
  ReportJson driverJson = ReportJson::array();
  for (const DriverOutcome &d : drivers) {
    driverText += (driverText.empty() ? "" : ", ") + d.name + " " + d.outcome;
    driverJson.push_back({{"driver", d.name}, {"status", d.outcome}, {"refused", d.refused}});
  }
  summary.Add("drivers dispatched (" + std::to_string(drivers.size()) + "): " + (driverText.empty() ? "none" : driverText))
      .Key("drivers")
      .Field("drivers", std::move(driverJson));
  summary.Add("denials (" + std::to_string(denials.size()) + "): " + (denials.empty() ? "none" : ListText(denials)))
      .Key("denials")
      .Field("denials", denials);
  summary.Add("platform halted: " + std::string(ctx.halted ? "yes" : "no") + " (" + std::to_string(ctx.emu.HaltCount()) +
              " halts)")
      .Key("halted")
      .Field("halted", ctx.halted)
      .Field("halts", ctx.emu.HaltCount());
  summary.Add("rule violations: " + std::to_string(ctx.emu.Violations().size()))
      .Key("rule_violations")
      .Field("violations", ctx.emu.Violations().size());
  ReportItem &counts = summary
                           .Add("expectations: " + std::to_string(expectations.size() - notMet) + " met, " +
                                std::to_string(notMet) + " not met")
                           .Key("expectations")
                           .Field("met", expectations.size() - notMet)
                           .Field("not_met", notMet);
  for (const ExpectationOutcome &e : expectations)
    if (!e.met)
      counts.Add("not met: " + e.name + ": expected " + e.expected + ", seen " + e.seen)
          .Key(e.name)
          .Field("expectation", e.name)
          .Field("expected", e.expected)
          .Field("seen", e.seen);

  ReportSection &list = report.Section("expectations", "expectations", expectations.size());
  for (const ExpectationOutcome &e : expectations)
    list.Add(e.met ? "met: " + e.name + ": " + e.expected
                   : "NOT MET: " + e.name + ": expected " + e.expected + ", seen " + e.seen)
        .Key(e.name)
        .Field("expectation", e.name)
        .Field("expected", e.expected)
        .Field("seen", e.seen)
        .Field("met", e.met);
}

}  // namespace dxe_emu
