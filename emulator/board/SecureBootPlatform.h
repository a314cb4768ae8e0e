// The Secure Boot part of `dxe-emu boot`: after the deferred images, the platform turns image
// verification on (signature services, measurement component, SecureBoot with the test db, dbx
// and dbt, the ready protocol) and the boot manager loads four loaders from a USB disk. The report
// shows each decision, the image execution information table and the measurements.
#pragma once
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/Boot.h"

namespace dxe_emu {

void SecureBootLoads(BootContext &ctx);

// Image verification turned on as that step does it (signature services, the measurement
// component, db/dbx/dbt and SecureBoot, then the ready protocol, then AuditMode when given) with
// these databases (empty: the variable is not set). The components live as long as the returned
// object.
std::shared_ptr<void> EnableImageVerification(emu::Emulator &emu, bool secureBoot, const std::vector<uint8_t> &db,
                                              const std::vector<uint8_t> &dbx, const std::vector<uint8_t> &dbt,
                                              std::optional<uint8_t> auditMode = std::nullopt);
// Empty when an image verifier judges the platform's image loads (the security architecture
// protocol the loader asks, which ImageSecurityDxe installs); else what is missing, for the
// message of a run or boot that turned verification on and would otherwise let every image in.
std::string MissingImageVerifier(emu::Emulator &emu);
// Reads each db, dbx and dbt entry of the platform as the boot will (the build's own signed
// fixtures aside); false with *problem ("LABEL: /pointer: expected ...", LABEL the platform's
// label) for the first that fails.
bool CheckPlatformDatabases(const PlatformDescription &platform, std::string *problem);
void WriteSecureBootReport(const BootContext &ctx, BootReport &report);

// Each loader the Secure Boot step loaded: FileAuthentication's answer, the reason it rests on (as
// verify-image gives it) and what the platform file expected.
struct LoaderOutcome {
  std::string label, expected;  // expected as the file gives it ("" : no check)
  std::optional<bool> expectedAllowed;
  bool allowed = false;
  std::string status, reason;
};
std::vector<LoaderOutcome> SecureBootOutcomes();

}  // namespace dxe_emu
