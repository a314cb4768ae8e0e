// The ACPI side of the emulated platform: the PCD values behind the root tables' OEM fields, the
// default table set (FADT, FACS, DSDT, SSDT, APIC, MCFG compiled from the ASL fixtures) installed
// through EFI_ACPI_TABLE_PROTOCOL, the report of the published tables, and the
// table driver on its own for `dxe-emu acpi`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/AcpiSdt.h"
#include "emulator/board/Boot.h"

namespace emu {
class PcdDatabase;
}

namespace dxe_emu {

// Boot steps (see Boot.cpp): the PCD database before the drivers, the tables after them.
void InstallAcpiPlatform(BootContext &ctx);
void InstallAcpiTableSet(BootContext &ctx);
// The platform's PCD database (installed by InstallAcpiPlatform; other platform pieces add tokens).
emu::PcdDatabase *PlatformPcd();
// `boot --acpi-dump FILE`: the tables published at the end of the boot, in the dump format.
// False, with `problem` naming the file, when it cannot be written.
bool WriteAcpiDumpFile(emu::Emulator &emu, const std::filesystem::path &file, std::string *problem);
// The table driver's EFI_ACPI_SDT_PROTOCOL, only when its block and every member the platform calls
// are usable (a misloaded driver may have installed anything); NULL otherwise.
EFI_ACPI_SDT_PROTOCOL *UsableAcpiSdt(emu::Emulator &emu);
// The ACPI part of the boot report.
void WriteAcpiReport(const BootContext &ctx, BootReport &report);

// The table driver started on a platform of its own (the default platform's PCDs), for
// `dxe-emu acpi`: tables installed through it, paths resolved, the published tables dumped.
class AcpiWorkbench {
 public:
  // Nothing, with *problem, when the driver cannot start: *status 2 when its file was refused, 1
  // when it did not start or installed no usable protocols.
  static std::unique_ptr<AcpiWorkbench> Start(const std::filesystem::path &driversDir, bool hostDrivers,
                                              std::string *problem, int *status);
  ~AcpiWorkbench();
  // "LABEL: SIG STATUS, key K" (or why the bytes are no table).
  std::string Install(std::vector<uint8_t> bytes, const std::string &label);
  std::string InstallFile(const std::filesystem::path &file, const std::string &label);
  // "PATH: SIG+OFFSET opcode 0xNN size N", "PATH: STATUS" or "PATH: not found".
  std::string Find(const std::string &path);
  bool Dump(const std::filesystem::path &file, std::string *problem);

 private:
  AcpiWorkbench();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// One published table as the platform's root pointers lead to it.
struct PublishedTable {
  std::string Signature;  // "RSD PTR " for the root pointer
  uint64_t Address;
  std::vector<uint8_t> Bytes;
};
// RSDP (revision 2, 36 bytes), its RSDT and XSDT, the FADT, the FACS and DSDT it links, and every
// other table the XSDT lists; empty when nothing is published.
std::vector<PublishedTable> CollectPublishedTables(emu::Emulator &emu);
// The tables in the text format of the platform's dump tool ("SIG @ 0xADDRESS" and hex lines).
void WriteAcpiDump(const std::vector<PublishedTable> &tables, std::ostream &out);

}  // namespace dxe_emu
