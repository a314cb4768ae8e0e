// `dxe-emu verify-image`: would this image load under these db/dbx/dbt? Runs ImageSecurityDxe on
// an emulated platform, asks FileAuthentication with a device path of the chosen origin, and
// explains the answer.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace dxe_emu {

// Exit status: 0 allowed, 1 denied, 2 bad arguments or unreadable file.
int RunVerifyImage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
extern const char *const kVerifyImageHelp;

}  // namespace dxe_emu
