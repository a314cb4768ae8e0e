// `dxe-emu verify-image`: would this image load under these db/dbx/dbt? (board/ImageVerdict.h)
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace dxe_emu {

// Exit status: 0 allowed, 1 denied, 2 bad arguments or unreadable file.
int RunVerifyImage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
extern const char *const kVerifyImageHelp;

}  // namespace dxe_emu
