// The Secure Boot part of `dxe-emu boot`: after the deferred images, the platform turns image
// verification on (signature services, measurement component, SecureBoot with the test db, dbx
// and dbt, the ready protocol) and the boot manager loads four loaders from a USB disk. The report
// shows each decision, the image execution information table and the measurements.
#pragma once
#include <iosfwd>

#include "emulator/cli/Boot.h"

namespace dxe_emu {

void SecureBootLoads(BootContext &ctx);
void WriteSecureBootReport(const BootContext &ctx, std::ostream &out);

}  // namespace dxe_emu
