// Files `dxe-emu boot` writes for other tools: the TPM event log (--tpm-log) and the boot
// timeline (--timeline).
#pragma once
#include <filesystem>
#include <string>

#include "emulator/core/Emulator.h"

namespace dxe_emu {

// The TPM model's measurements as a crypto-agile TCG PC client event log (a log with only the Spec
// ID event when the boot made no TPM). False, with `problem` naming the file, when it cannot be
// written.
bool WriteTpmLogFile(const std::filesystem::path &file, std::string *problem);

// The emulator's timeline as Chrome trace events: {"traceEvents": [...]}, one thread (tid) per
// track named after its image ("platform" first), "X" spans and "i" instants with ts and dur in
// microseconds of virtual time, and "otherData" with the boot's virtual time in microseconds.
bool WriteTimelineFile(emu::Emulator &emu, uint64_t bootNs, const std::filesystem::path &file, std::string *problem);
// Before anything runs: the file can be written (it is created, and left as it was if it exists).
// False, with `problem` naming the file and why, when it cannot.
bool CheckOutputFile(const std::filesystem::path &file, std::string *problem);

}  // namespace dxe_emu
