// The commands of dxe-emu, one file each (its help text, its option table, the calls into the
// board and the report). Each returns the exit status: 0 done as asked, 1 the platform or the
// verifier said no, 2 bad usage or a bad input file (said on err).
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace dxe_emu {

// BootCommand.cpp
extern const char kBootHelp[];
int RunBootCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// AcpiCommand.cpp
extern const char kAcpiHelp[];
int RunAcpiCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// RunCommand.cpp: `dxe-emu run`, a UEFI application started after End of DXE. 0 also when the
// application returned an error (unless --status-from-app).
extern const char kRunHelp[];
int RunApplication(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// VerifyImageCommand.cpp: `dxe-emu verify-image`, would this image load under these db/dbx/dbt?
// 0 allowed, 1 denied.
extern const char *const kVerifyImageHelp;
int RunVerifyImage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace dxe_emu
