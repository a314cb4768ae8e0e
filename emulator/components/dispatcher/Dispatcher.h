// The DXE dispatcher over one installed firmware volume: every driver file's dependency
// expression is evaluated against the protocols installed now; a file whose expression holds is
// loaded through LoadImage from its path in the volume (so the security architecture protocol
// judges it) and started, and the search starts again from the first file after every start,
// until no file becomes ready. Files named by BEFORE and AFTER expressions take the others along.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/VolumeImage.h"
#include "emulator/loader/ImageLoader.h"

namespace emu {

struct DispatchedDriver {
  std::string Name;  // the user-interface section, else the file name GUID
  EFI_GUID File;
  std::string Depex;  // as text
  StartResult Result;
  std::string Problem;  // why LoadImage refused it
};

struct WaitingDriver {
  std::string Name;
  EFI_GUID File;
  std::string Depex;
  std::string Failing;  // the part of the expression that does not hold
};

struct DispatchOutcome {
  std::vector<DispatchedDriver> Dispatched;  // in start order
  std::vector<WaitingDriver> NeverReady;     // in volume order
  std::vector<std::string> Problems;         // "<label> offset 0x...: what"
  bool Halted = false;
};

class Dispatcher {
 public:
  Dispatcher(Emulator &emu, ImageLoader &loader) : emu_(emu), loader_(loader) {}
  // A host-linked driver runs for this file in place of the mapped entry point (tests).
  void SetHostEntry(const EFI_GUID &file, HostEntry entry);
  // Dispatches the driver files of an installed volume; label names the volume in problems.
  DispatchOutcome Run(const FirmwareVolumeImage &volume, const std::string &label);

 private:
  Emulator &emu_;
  ImageLoader &loader_;
  std::vector<std::pair<EFI_GUID, HostEntry>> hosts_;
};

}  // namespace emu
