// `dxe-emu verify-image`: would this image load under these db/dbx/dbt? Runs ImageSecurityDxe on
// an emulated platform, asks FileAuthentication with a device path of the chosen origin, and
// explains the answer.
#pragma once
#include <iosfwd>
#include <optional>
#include <string>
#include <cstdint>
#include <vector>

namespace dxe_emu {

// Exit status: 0 allowed, 1 denied, 2 bad arguments or unreadable file.
int RunVerifyImage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
extern const char *const kVerifyImageHelp;

// A --db/--dbx argument as verify-image reads it (certificate, signature lists, digest), as
// signature-list bytes; nothing (with *why) when it cannot be read.
std::optional<std::vector<uint8_t>> DatabaseArgument(const std::string &arg, std::string *why);

}  // namespace dxe_emu
