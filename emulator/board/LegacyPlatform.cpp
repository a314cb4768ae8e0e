#include "emulator/board/LegacyPlatform.h"

#include <memory>
#include <stdexcept>

#include "emulator/board/Boot.h"
#include "emulator/components/cpu/GuestCpu.h"
#include "emulator/components/legacy-io/LegacyIo.h"

namespace dxe_emu {
namespace {

struct LegacyPlatform {
  emu::GuestCpu cpu;
  std::unique_ptr<emu::LegacyIo> io;
};
std::unique_ptr<LegacyPlatform> gLegacy;

}  // namespace

void InstallLegacyPlatform(BootContext &ctx) {
  gLegacy.reset();
  gLegacy = std::make_unique<LegacyPlatform>();
  if (!gLegacy->cpu.BuildPageTables(ctx.emu)) throw std::runtime_error("no memory below 4 GiB for the page tables");
  gLegacy->io = std::make_unique<emu::LegacyIo>(ctx.emu, ctx.bus);
}

std::vector<std::string> PlatformSerialLines() {
  std::vector<std::string> lines;
  if (!gLegacy || !gLegacy->io) return lines;
  std::string line;
  bool open = false;
  for (const char c : gLegacy->io->SerialOutput()) {
    open = true;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
    } else if (c != '\r') {
      line += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '.' : c;
    }
  }
  if (open) lines.push_back(line);
  if (gLegacy->io->SerialDropped() != 0)
    lines.push_back("(" + std::to_string(gLegacy->io->SerialDropped()) + " more bytes not kept)");
  return lines;
}

}  // namespace dxe_emu
