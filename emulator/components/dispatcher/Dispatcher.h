// The DXE dispatcher over one installed firmware volume: every driver file's dependency
// expression is evaluated against the protocols installed now; a file whose expression holds is
// loaded through LoadImage from its path in the volume (so the security architecture protocol
// judges it) and started, and the search starts again from the first file after every start,
// until no file becomes ready. Files named by BEFORE and AFTER expressions take the others along.
// Driver files (EFI_FV_FILETYPE_DRIVER) and combined PEIM/driver files are dispatched; a file
// without a DXE_DEPEX section waits for every architectural protocol.
// A DXE dispatcher runs again when other firmware has installed protocols: Dispatch() may be called
// any number of times after Load(), each pass starting what has become ready since the last.
#pragma once
#include <map>
#include <unordered_map>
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
  size_t Pass = 0;      // the Dispatch() call that started it, from 1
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
  // A host-linked driver runs for this file in place of the mapped entry point; packageList stands
  // for the "HII" resource its image would carry when the file's PE32 section has none.
  void SetHostEntry(const EFI_GUID &file, HostEntry entry, std::vector<uint8_t> packageList = {});
  // Reads the driver files of an installed volume (it must outlive the dispatcher); label names the
  // volume in problems. Nothing is started yet.
  void Load(const FirmwareVolumeImage &volume, const std::string &label);
  // One dispatch: every waiting file whose expression holds is started, the search beginning again
  // from the first file after each start, until none is ready. Returns how many were started.
  size_t Dispatch();
  // What the passes so far did; the files still waiting with the part of their expression that
  // fails now.
  DispatchOutcome Outcome() const;
  // What the passes so far did, without judging the waiting files (NeverReady stays empty).
  const DispatchOutcome &SoFar() const { return out_; }
  // Load, one Dispatch and the outcome.
  DispatchOutcome Run(const FirmwareVolumeImage &volume, const std::string &label);

 private:
  enum class State { Waiting, Unrequested, Started };
  struct Entry {
    std::string Name;
    EFI_GUID File;
    depex::Expression Expression;
    State Is = State::Waiting;
    bool Implicit = false;         // no DXE_DEPEX section: the architectural protocols stand for it
    std::vector<size_t> Before;    // the entries whose expression is BEFORE this file, in volume order
    std::vector<size_t> After;     // and AFTER it
  };
  struct Host {
    EFI_GUID File;
    HostEntry Entry;
    std::vector<uint8_t> PackageList;
  };

  bool Installed(const EFI_GUID &protocol) const;
  std::string NameOf(const EFI_GUID &guid) const;
  std::string DepexText(const Entry &e) const;
  // The entry of the file of that name, or entries_.size().
  size_t IndexOf(const EFI_GUID &file) const;
  // Starts one file with the files that go BEFORE it first and those that go AFTER it next, each
  // of them with its own, to any length of chain (a work stack, not recursion).
  void Start(size_t index);
  void LoadAndStart(size_t index);

  Emulator &emu_;
  ImageLoader &loader_;
  std::vector<Host> hosts_;
  const FirmwareVolumeImage *volume_ = nullptr;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> byFile_;  // a file name's 16 bytes to its entry
  DispatchOutcome out_;
  size_t passes_ = 0;
};

}  // namespace emu
