// Names an application gives the ESP's file protocol, turned into host paths that cannot leave
// the ESP directory: "\\" separates, "." stays, ".." goes up but never above the root, and no
// symbolic link is followed on the way.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// The components (from the ESP root) that NAME names when opened from the directory BASE. A
// leading "\\" starts at the root. False for a name the host could read differently: one with
// "/" (the host's separator) or a control character in it.
bool ResolveEspName(const std::vector<std::string> &base, std::u16string_view name, std::vector<std::string> *out);

// Opens PARTS under the directory ROOT_FD one component at a time, following no symbolic link
// (a link, even one that stays inside, is refused: the volume it stands for has none) and without
// blocking (O_NONBLOCK: a FIFO opens at once, for the caller's fstat to refuse). FLAGS as for
// openat. The new descriptor, or -1 with errno set.
int OpenInsideEsp(int rootFd, const std::vector<std::string> &parts, int flags);

}  // namespace emu
