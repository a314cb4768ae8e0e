#include "emulator/components/esp/EspPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace emu {

bool ResolveEspName(const std::vector<std::string> &base, std::u16string_view name, std::vector<std::string> *out) {
  std::vector<std::string> parts;
  if (name.empty() || name[0] != u'\\') parts = base;
  std::string part;
  auto finish = [&] {
    if (part == "..") {
      // From the base EFI\BOOT, the name ..\..\..\x pops twice, finds nothing more to pop and
      // gives x.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (const char16_t c : name) {
    if (c == u'\\') {
      finish();
      continue;
    }
    if (c == u'/' || c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      part += char(c);
    } else if (c < 0x800) {
      part += char(0xC0 | (c >> 6));
      part += char(0x80 | (c & 0x3F));
    } else {
      if (c >= 0xD800 && c <= 0xDFFF) return false;  // half of a pair: no character
      part += char(0xE0 | (c >> 12));
      part += char(0x80 | ((c >> 6) & 0x3F));
      part += char(0x80 | (c & 0x3F));
    }
  }
  finish();
  *out = std::move(parts);
  return true;
}

int OpenInsideEsp(int rootFd, const std::vector<std::string> &parts, int flags) {
  int dir = openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  if (parts.empty()) {
    if ((flags & O_ACCMODE) == O_RDONLY) return dir;
    close(dir);
    errno = EISDIR;
    return -1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
  }
  // Without blocking: a FIFO would wait for a writer for ever before the caller could see what it
  // is (the caller refuses anything but a file or a directory).
  const int fd = openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  const int saved = errno;
  close(dir);
  errno = saved;
  return fd;
}

}  // namespace emu
