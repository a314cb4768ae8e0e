// `dxe-emu run`: a UEFI application started after End of DXE (RunApp.cpp).
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace dxe_emu {

extern const char kRunHelp[];

// Returns the exit code: 0 the application ran (whatever it returned), 1 it was refused or the
// platform halted, 2 bad arguments or an unreadable file (said on err).
int RunApplication(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace dxe_emu
