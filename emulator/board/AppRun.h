// An application run as the boot manager runs one: the default platform (or the one given)
// boots up to and including End of DXE, then the application file is loaded through LoadImage (so
// the security architecture protocols judge it) and started, with a console whose text goes out
// as it is written. What the run saw is handed back for the report (report/RunReport.h).
#pragma once
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/SimpleTextIn.h"
#include "emulator/board/ApplicationPlatform.h"
#include "emulator/board/Boot.h"
#include "emulator/report/ReportModel.h"
#include "emulator/core/GuardedCall.h"
#include "emulator/core/Trace.h"

namespace dxe_emu {

struct AppRunRequest {
  BootOptions options;                // the drivers, the volume, --trace
  std::string image;                  // the application file as the user named it
  std::vector<uint8_t> bytes;         // and its contents
  std::u16string loadOptions;         // its LoadOptions (empty: none)
  std::deque<EFI_INPUT_KEY> keys;     // what ConIn hands out, in order
  std::string espDir;                 // the EFI system partition (empty: none)
  bool espWritable = false;
  std::optional<bool> secureBoot;     // image verification on, with these databases
  std::vector<uint8_t> db, dbx, dbt;
  std::optional<uint8_t> auditMode;
  uint64_t keyWaitLimitS = 0;         // virtual seconds of looking for a key after the last one
  bool terminal = false;              // the console drawn with ANSI sequences
  std::optional<std::vector<uint8_t>> initrd;  // --initrd: served through LoadFile2
  std::string initrdFile;                      // as the user named it
};

struct AppRunOutcome {
  std::string image;
  EFI_STATUS loaded = EFI_NOT_STARTED;  // LoadImage's answer
  std::string loadError;                // why it refused, where the loader said
  std::string seenDevice, seenOptions;  // what the application finds in its LoadedImage protocol
  std::string espFile;                  // the file it was loaded from on the ESP (empty: not from it)
  std::optional<UINT32> loadOptionsSize;  // LoadOptionsSize (none: no LoadedImage protocol read)
  std::string loadOptionsText;          // and the text they hold
  emu::GuardExit exit = emu::GuardExit::Returned;
  EFI_STATUS started = EFI_NOT_STARTED;  // StartImage's answer
  std::string halt, reset;               // the first halt, the last reset record
  // The image another image started whose halt, reset or ExitBootServices ended the run (empty:
  // the application's own end, or none of those).
  std::string endedInNested;
  bool keyWaitEnd = false;  // every key was read and the application waits for another: its end
  std::optional<UINTN> exitDataSize;        // the exit data handed to Exit
  std::optional<std::string> exitDataText;  // its text (none: not in a pool block, not read)
  std::vector<std::string> violations;
  std::deque<ReportSection> pcrSections;  // with --pcrs: the final PCRs of every active bank, as boot lists them
  std::vector<emu::TraceEntry> trace;  // from the application's LoadImage on
  std::map<std::string, size_t> consoleCalls, fileCalls;
  int cursorColumn = 0, cursorRow = 0;
  std::vector<std::string> screen;  // the final screen, one string per row
  ApplicationProtocolFacts protocols;  // the calls into the platform's application protocols, and what they kept
  std::string initrdFile;              // --initrd's file (empty: none)
  std::vector<std::string> serialOutput;  // what went out of the serial port, line by line
};

// The run, the console's text written to `screen` as it comes. Nothing when the run could not
// start the application: *problem says why, *status is 2 (an input) or 1 (the platform halted).
std::optional<AppRunOutcome> RunApplicationOnPlatform(const AppRunRequest &req, std::ostream &screen,
                                                      std::string *problem, int *status);

}  // namespace dxe_emu
