// The commands of dxe-emu, one file each (its help text, its option table, the calls into the
// board and the report). Each returns the exit status: 0 done as asked, 1 the platform or the
// verifier said no, 2 bad usage or a bad input file (said on err).
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "emulator/cli/RunApp.h"
#include "emulator/cli/VerifyImage.h"

namespace dxe_emu {

// BootCommand.cpp
extern const char kBootHelp[];
int RunBootCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// AcpiCommand.cpp
extern const char kAcpiHelp[];
int RunAcpiCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace dxe_emu
