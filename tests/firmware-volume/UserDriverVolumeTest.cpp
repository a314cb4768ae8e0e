// Drivers of the user's own in a driver folder, through the binaries as a user runs them: packed
// with the five by dxe-make-fv and by dxe-emu boot --drivers, dispatched by their expressions, and
// every description or image that cannot be packed refused with its file named and exit status 2.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "emulator/components/firmware-volume/DepexText.h"
#include "emulator/components/firmware-volume/DriverList.h"
#include "emulator/components/firmware-volume/FfsFormat.h"
#include "tests/support/ProgramRun.h"

namespace fs = std::filesystem;

namespace {

// FileAnnounceDxe installs a protocol named by the file GUID it was loaded from.
const fs::path kAnnounce = DXE_FIRMWARE_DIR "/tests/fixtures/user-driver/FileAnnounceDxe.drv";
const fs::path kApplication = DXE_FIRMWARE_DIR "/tests/fixtures/run-endings/RunEndingsApp.app";

constexpr const char kProducer[] = "5A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char kWaiter[] = "5A1B2C3D-0002-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char kLate[] = "5A1B2C3D-0003-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char kNever[] = "5A1B2C3D-0004-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char kNoDepex[] = "5A1B2C3D-0005-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char kNobody[] = "5A1B2C3D-00FF-4E5F-8A9B-0C1D2E3F4A5B";  // a protocol nobody installs

std::vector<uint8_t> Read(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path &file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(text.data(), std::streamsize(text.size()));
}

void Copy(const fs::path &from, const fs::path &to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

fs::path Scratch(const std::string &name) {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "tests" / "firmware-volume" / "user-drivers" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The five drivers' built images below dir, as --drivers finds them in the firmware tree, but for
// AcpiTableDxe's in other letters: a list driver's image is known in any letter case.
void CopyTheFive(const fs::path &dir) {
  for (const ffs2::VolumeDriver &d : ffs2::VolumeDrivers())
    for (const auto &e : fs::recursive_directory_iterator(DXE_FIRMWARE_DIR))
      if (e.is_regular_file() && e.path().filename() == std::string(d.Name) + ".efi") {
        const std::string name = std::string_view(d.Name) == "AcpiTableDxe" ? "ACPITABLEDXE.efi" : e.path().filename().string();
        Copy(e.path(), dir / name);
        break;
      }
}

std::string Description(const std::string &guid, const std::string &name, const std::string &depex) {
  std::string text = "{\n  \"guid\": \"" + guid + "\"";
  if (!name.empty()) text += ",\n  \"name\": \"" + name + "\"";
  if (!depex.empty()) text += ",\n  \"depex\": \"" + depex + "\"";
  return text + "\n}\n";
}

// One announcing driver, as X.efi with X.efi.json.
void AddDriver(const fs::path &dir, const std::string &file, const std::string &description) {
  Copy(kAnnounce, dir / (file + ".efi"));
  Write(dir / (file + ".efi.json"), description);
}

// A folder with the five and five of the user's: WaiterDxe (first in the folder) waits for
// ProducerDxe's protocol and the ACPI table protocol, Late (named by its image) for the policy
// block the thunderbolt step installs, NeverDxe for a protocol nobody installs, NoDepex has none.
fs::path FolderOfTen(const std::string &name) {
  const fs::path dir = Scratch(name);
  CopyTheFive(dir);
  AddDriver(dir, "AWaiter",
            Description(kWaiter, "WaiterDxe", std::string(kProducer) + " AND EFI_ACPI_TABLE_PROTOCOL"));
  AddDriver(dir, "Producer", Description(kProducer, "ProducerDxe", "TRUE"));
  AddDriver(dir, "sub/Late", Description(kLate, "", "THUNDERBOLT_POLICY_PROTOCOL"));
  AddDriver(dir, "sub/Never", Description(kNever, "NeverDxe", std::string("NOT FALSE AND ") + kNobody));
  AddDriver(dir, "sub/NoDepex", Description(kNoDepex, "NoDepex", ""));
  return dir;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t LineIndex(const std::vector<std::string> &lines, const std::string &line) {
  return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

void ExpectTenDispatched(const std::string &report) {
  const std::vector<std::string> order = Lines(dxetest::ReportSection(report, "volume dispatch order"));
  ASSERT_FALSE(order.empty()) << report;
  EXPECT_EQ(order[0], "volume dispatch order (8):");
  const std::string producer = std::string("  ProducerDxe {") + kProducer + "} depex TRUE: EFI_SUCCESS, at step drivers";
  const std::string waiter = std::string("  WaiterDxe {") + kWaiter +
                             "} depex ProducerDxe AND EFI_ACPI_TABLE_PROTOCOL: EFI_SUCCESS, at step drivers";
  const std::string late =
      std::string("  Late {") + kLate + "} depex THUNDERBOLT_POLICY_PROTOCOL: EFI_SUCCESS, at step thunderbolt";
  const std::string acpi =
      "  AcpiTableDxe {D8DB1795-3498-4A5D-A043-4C02CE4C8C62} depex PCD_PROTOCOL: EFI_SUCCESS, at step drivers";
  for (const std::string &line : {producer, waiter, late, acpi})
    EXPECT_LT(LineIndex(order, line), order.size()) << line << "\n" << report;
  // The waiter lies first in the volume but runs once the producer and AcpiTableDxe have.
  EXPECT_LT(LineIndex(order, producer), LineIndex(order, waiter));
  EXPECT_LT(LineIndex(order, acpi), LineIndex(order, waiter));
  // Each ran as the file it was packed as: its protocol is its own file GUID.
  for (const auto &[name, guid] : {std::pair{"ProducerDxe", kProducer}, {"WaiterDxe", kWaiter}, {"Late", kLate}})
    EXPECT_NE(report.find(std::string(" ") + name + ": LoadedImage, LoadedImageDevicePath, " + guid + "\n"),
              std::string::npos)
        << name << "\n" << report;

  const std::vector<std::string> never = Lines(dxetest::ReportSection(report, "volume drivers never ready"));
  ASSERT_EQ(never.size(), 3u) << report;
  EXPECT_EQ(never[0], "volume drivers never ready (2):");
  EXPECT_EQ(never[1], std::string("  NeverDxe {") + kNever + "} depex NOT FALSE AND " + kNobody + ": " + kNobody +
                          " is not installed");
  EXPECT_TRUE(never[2].starts_with(std::string("  NoDepex {") + kNoDepex +
                                   "} depex no DXE_DEPEX section: every architectural protocol: "))
      << never[2];
}

TEST(UserDriverVolume, BootDispatchesTheUsersDriversWithTheFiveByTheirExpressions) {
  const fs::path dir = FolderOfTen("boot");
  const auto run = dxetest::RunDxeEmu("boot --drivers " + dir.string(), true);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\ndriver volume: made from the images below " + dir.string() + " ("), std::string::npos);
  EXPECT_NE(run.out.find(" bytes, 10 files)\n"), std::string::npos) << run.out;
  ExpectTenDispatched(run.out);
}

// dxe-make-fv packs the same ten files: the five first in list order, then the user's in path
// order, each with its image, name and encoded expression (none for the driver without one); the
// boot from that volume dispatches as the boot from the folder.
TEST(UserDriverVolume, MakeFvPacksTheUsersDriversAfterTheFive) {
  const fs::path dir = FolderOfTen("make-fv");
  const fs::path out = Scratch("make-fv-out") / "Mine.fv";
  const auto made = dxetest::RunCommand(std::string(DXE_MAKE_FV) + " --drivers " + dir.string() + " --out " + out.string(), true);
  ASSERT_EQ(made.exitCode, 0) << made.out;
  EXPECT_EQ(made.out, "dxe-make-fv: Mine.fv: 10 files (ImageSecurityDxe, AcpiTableDxe, StorageHealthDxe, "
                      "ThunderboltPlatformDxe, NvmeFeatureDxe, WaiterDxe, ProducerDxe, Late, NeverDxe, NoDepex)\n");
  const std::vector<uint8_t> bytes = Read(out);
  const ffs2::Volume v = ffs2::ParseVolume(bytes);
  ASSERT_TRUE(v.Problems.empty());
  ASSERT_EQ(v.Files.size(), 10u);
  const std::vector<uint8_t> image = Read(kAnnounce);
  const struct {
    const char *guid;
    const char *depex;  // "" for no DXE_DEPEX section
  } users[] = {{kWaiter, "5A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5B AND EFI_ACPI_TABLE_PROTOCOL"},
               {kProducer, "TRUE"},
               {kLate, "THUNDERBOLT_POLICY_PROTOCOL"},
               {kNever, "NOT FALSE AND 5A1B2C3D-00FF-4E5F-8A9B-0C1D2E3F4A5B"},
               {kNoDepex, ""}};
  for (size_t i = 0; i < std::size(users); ++i) {
    const ffs2::File &f = v.Files[5 + i];
    EXPECT_EQ(ffs2::GuidText(f.Name), users[i].guid);
    EXPECT_EQ(f.Type, EFI_FV_FILETYPE_DRIVER);
    std::vector<uint8_t> pe32, depex;
    bool hasDepex = false;
    for (const ffs2::Section &s : f.Sections) {
      const std::vector<uint8_t> data(bytes.begin() + long(s.DataOffset), bytes.begin() + long(s.DataOffset + s.DataSize));
      if (s.Type == EFI_SECTION_PE32) pe32 = data;
      if (s.Type == EFI_SECTION_DXE_DEPEX) hasDepex = true, depex = data;
    }
    EXPECT_EQ(pe32, image) << users[i].guid;
    EXPECT_EQ(hasDepex, users[i].depex[0] != '\0') << users[i].guid;
    if (!hasDepex) continue;
    std::vector<uint8_t> expected;
    std::string error;
    ASSERT_TRUE(depex::FromText(users[i].depex, ffs2::ResolveDepexName, &expected, &error)) << error;
    EXPECT_EQ(depex, expected) << users[i].guid;
  }
  const auto boot = dxetest::RunDxeEmu("boot --fv " + out.string(), true);
  EXPECT_EQ(boot.exitCode, 0) << boot.out;
  ExpectTenDispatched(boot.out);
}

// What cannot be packed: the files of a folder and the message that names the one at fault.
struct Refusal {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;  // path below DIR and its text, or @driver / @app
  std::string message;  // DIR stands for the folder
  bool prefix = false;  // the message is the start of the line (an outside parser's wording follows)
};

const std::string kGood = Description(kProducer, "Mine", "TRUE");

std::string Replace(std::string text, const std::string &what, const std::string &with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
  return text;
}

// The headers of a PE image, as far as the subsystem, with the fields the check reads.
std::string Headers(uint16_t magic, uint16_t machine, uint16_t subsystem, uint16_t optionalHeaderSize = 240,
                    const char *signature = "PE") {
  std::string image(64 + 264, '\0');
  image[0] = 'M', image[1] = 'Z';
  image[0x3C] = 64;  // e_lfanew
  std::memcpy(&image[64], signature, std::strlen(signature));
  const auto put16 = [&](size_t at, uint16_t v) { image[at] = char(v & 0xFF), image[at + 1] = char(v >> 8); };
  put16(64 + 4, machine);
  put16(64 + 4 + 16, optionalHeaderSize);
  put16(64 + 24, magic);
  put16(64 + 24 + 68, subsystem);
  return image;
}

std::string TallDepex() {
  std::string text = "TRUE";
  for (size_t i = 0; i < 256; ++i) text = "TRUE AND (" + text + ")";
  return text;
}

const Refusal kRefusals[] = {
    {"NoDescription", {{"Mine.efi", "@driver"}},
     "DIR/Mine.efi: no description Mine.efi.json beside it: a driver that is not one of the volume's list needs one, "
     "with at least its \"guid\""},
    {"DescriptionOfAnotherCase", {{"sub/Mine.EFI", "@driver"}, {"sub/Mine.efi.json", kGood}},
     "DIR/sub/Mine.efi.json: a description without its image DIR/sub/Mine.efi"},
    {"NotAnImage", {{"Mine.efi", "not an image"}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: not a PE32+ image: 12 bytes, too short for its MZ header"},
    {"NoPeHeader", {{"Mine.efi", "MZ" + std::string(62, '\0')}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: not a PE32+ image: its PE header at 0x0 runs past the end of the file"},
    {"NoMzSignature", {{"Mine.efi", std::string(400, 'x')}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: not a PE32+ image: no MZ signature"},
    {"NoPeSignature", {{"Mine.efi", Headers(0x20B, 0x8664, 11, 240, "PX")}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: not a PE32+ image: no PE signature at 0x40"},
    {"Pe32Image", {{"Mine.efi", Headers(0x10B, 0x8664, 11)}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: a PE32 (32-bit) image, not PE32+"},
    {"OtherMagic", {{"Mine.efi", Headers(0x107, 0x8664, 11)}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: not a PE32+ image: optional header magic 0x107"},
    {"ShortOptionalHeader", {{"Mine.efi", Headers(0x20B, 0x8664, 11, 69)}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: not a PE32+ image: its optional header (69 bytes) ends before the subsystem"},
    {"OtherMachine", {{"Mine.efi", Headers(0x20B, 0xAA64, 11)}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: an image for machine 0xAA64, not x64 (0x8664)"},
    {"OtherSubsystem", {{"Mine.efi", Headers(0x20B, 0x8664, 13)}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: subsystem 13, not a DXE driver (11, boot-service driver, or 12, runtime driver)"},
    {"DescriptionTooLarge", {{"Mine.efi", "@driver"}, {"Mine.efi.json", kGood + std::string(70000, ' ')}},
     "DIR/Mine.efi.json: " + std::to_string(kGood.size() + 70000) + " bytes; a description is at most 65536"},
    {"Application", {{"Mine.efi", "@app"}, {"Mine.efi.json", kGood}},
     "DIR/Mine.efi: a UEFI application (subsystem 10), not a DXE driver (11, boot-service driver, or 12, runtime "
     "driver)"},
    {"OrphanDescription", {{"Gone.efi.json", kGood}}, "DIR/Gone.efi.json: a description without its image DIR/Gone.efi"},
    {"DescriptionOfAListDriver", {{"AcpiTableDxe.efi.json", kGood}},
     "DIR/AcpiTableDxe.efi.json: AcpiTableDxe.efi is AcpiTableDxe, a driver of the volume's list, whose GUID, name and "
     "depex are fixed; the description would not be used"},
    {"NotJson", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"guid\" \"x\"}"}},
     "DIR/Mine.efi.json: not JSON: parse error at line 1, column 11", true},
    {"NumberTooLarge", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"guid\": 4E523}"}},
     "DIR/Mine.efi.json: not JSON: number overflow parsing '4E523'"},
    {"NotAnObject", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "[]"}},
     "DIR/Mine.efi.json: not a JSON object ({\"guid\": ..., \"name\": ..., \"depex\": ...})"},
    {"UnknownField", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"guid\": \"" + std::string(kProducer) + "\", \"depx\": \"TRUE\"}"}},
     "DIR/Mine.efi.json: unknown field \"depx\" (a description has guid, name and depex)"},
    {"FieldTwice", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"guid\": \"" + std::string(kProducer) + "\", \"guid\": \"" + kWaiter + "\"}"}},
     "DIR/Mine.efi.json: field \"guid\" given twice"},
    {"NoGuid", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"name\": \"Mine\"}"}},
     "DIR/Mine.efi.json: no \"guid\": the driver's FFS file name (8-4-4-4-12 hexadecimal digits) is needed"},
    {"GuidNotText", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"guid\": 7}"}}, "DIR/Mine.efi.json: \"guid\" is not a string"},
    {"MalformedGuid", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description("5A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5", "", "")}},
     "DIR/Mine.efi.json: \"guid\": malformed GUID 5A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5 (a GUID is 8-4-4-4-12 "
     "hexadecimal digits)"},
    {"NameNotUsable", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "my driver", "")}},
     "DIR/Mine.efi.json: \"name\" \"my driver\" is not 1 to 128 letters, digits, '_', '-' or '.'"},
    {"ImageNameNotUsable", {{"my driver.efi", "@driver"}, {"my driver.efi.json", Description(kProducer, "", "")}},
     "DIR/my driver.efi.json: \"name\" \"my driver\" is not 1 to 128 letters, digits, '_', '-' or '.' (the image's "
     "name is taken when \"name\" is left out)"},
    {"DepexNotText", {{"Mine.efi", "@driver"}, {"Mine.efi.json", "{\"guid\": \"" + std::string(kProducer) + "\", \"depex\": true}"}},
     "DIR/Mine.efi.json: \"depex\" is not a string (leave it out for a driver without one)"},
    {"GuidTwice", {{"A.efi", "@driver"}, {"A.efi.json", Description(kProducer, "", "")}, {"B.efi", "@driver"}, {"B.efi.json", Description(kProducer, "", "")}},
     "DIR/B.efi: GUID 5A1B2C3D-0001-4E5F-8A9B-0C1D2E3F4A5B is also the file name of A (DIR/A.efi)"},
    {"NameTwice", {{"A.efi", "@driver"}, {"A.efi.json", Description(kProducer, "Same", "")}, {"B.efi", "@driver"}, {"B.efi.json", Description(kWaiter, "same", "")}},
     "DIR/B.efi: the name same is also the name of DIR/A.efi"},
    {"GuidOfAListDriver", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description("7E7C8ABA-0A37-4E0E-8FD7-2749D2DC4419", "", "")}},
     "DIR/Mine.efi: GUID 7E7C8ABA-0A37-4E0E-8FD7-2749D2DC4419 is the file name of ImageSecurityDxe, a driver of the "
     "volume's list"},
    {"NameOfAListDriver", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "acpitabledxe", "")}},
     "DIR/Mine.efi: the name acpitabledxe is taken by AcpiTableDxe, a driver of the volume's list"},
    {"DepexUnknownWord", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "", "PCD_PROTOCOL AND MAYBE")}},
     "DIR/Mine.efi.json: \"depex\" \"PCD_PROTOCOL AND MAYBE\": unknown word MAYBE at column 18"},
    {"DepexUnbalanced", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "", "(PCD_PROTOCOL OR TRUE")}},
     "DIR/Mine.efi.json: \"depex\" \"(PCD_PROTOCOL OR TRUE\": unbalanced \"(\": never closed at column 1"},
    {"DepexMalformedGuid", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "", "NOT 5A1B2C3D-0001-4E5F-8A9B")}},
     "DIR/Mine.efi.json: \"depex\" \"NOT 5A1B2C3D-0001-4E5F-8A9B\": malformed GUID 5A1B2C3D-0001-4E5F-8A9B (a GUID is "
     "8-4-4-4-12 hexadecimal digits) at column 5"},
    {"DepexAfterNotAlone", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "", "TRUE AND AFTER AcpiTableDxe")}},
     "DIR/Mine.efi.json: \"depex\" \"TRUE AND AFTER AcpiTableDxe\": AFTER only alone: the whole expression is AFTER "
     "GUID at column 10"},
    {"DepexSorNotFirst", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "", "TRUE AND SOR")}},
     "DIR/Mine.efi.json: \"depex\" \"TRUE AND SOR\": SOR only as the first word at column 10"},
    {"DepexTheDispatcherRefuses", {{"Mine.efi", "@driver"}, {"Mine.efi.json", Description(kProducer, "", TallDepex())}},
     "DIR/Mine.efi.json: \"depex\" \"" + TallDepex() +
         "\": the dispatcher would refuse its program: more than 256 values on the stack (at byte 256)"},
};

// The headers' checks pass a runtime driver (subsystem 12) and a boot-service driver whose
// optional header ends with the subsystem field.
TEST(UserDriverVolume, MakeFvPacksRuntimeDriversToo) {
  for (const auto &[subsystem, optionalHeaderSize] : {std::pair{12, 240}, {11, 70}}) {
    const fs::path dir = Scratch("runtime");
    Write(dir / "Runtime.efi", Headers(0x20B, 0x8664, uint16_t(subsystem), uint16_t(optionalHeaderSize)));
    Write(dir / "Runtime.efi.json", kGood);
    const fs::path out = Scratch("runtime-out") / "Runtime.fv";
    const auto made = dxetest::RunCommand(std::string(DXE_MAKE_FV) + " --drivers " + dir.string() + " --out " + out.string(), true);
    EXPECT_EQ(made.exitCode, 0) << made.out;
    EXPECT_EQ(made.out, "dxe-make-fv: Runtime.fv: 1 files (Mine); no image of ImageSecurityDxe, AcpiTableDxe, "
                        "StorageHealthDxe, ThunderboltPlatformDxe, NvmeFeatureDxe\n");
  }
}

// Both tools, the same message: dxe-make-fv writes nothing, dxe-emu boot exits 2 after its report.
TEST(UserDriverVolume, WhatCannotBePackedIsRefusedWithItsFileNamed) {
  const std::vector<uint8_t> driver = Read(kAnnounce), app = Read(kApplication);
  ASSERT_FALSE(driver.empty());
  ASSERT_FALSE(app.empty());
  for (const Refusal &r : kRefusals) {
    const fs::path dir = Scratch(r.name);
    for (const auto &[path, content] : r.files) {
      const std::vector<uint8_t> &bytes = content == "@driver" ? driver : app;
      if (content == "@driver" || content == "@app")
        Write(dir / path, {reinterpret_cast<const char *>(bytes.data()), bytes.size()});
      else
        Write(dir / path, content);
    }
    const std::string message = Replace(r.message, "DIR", dir.string());
    const fs::path out = Scratch(std::string(r.name) + "-out") / "Refused.fv";
    const auto made = dxetest::RunCommand(std::string(DXE_MAKE_FV) + " --drivers '" + dir.string() + "' --out " + out.string(), true);
    EXPECT_EQ(made.exitCode, 2) << r.name << "\n" << made.out;
    const std::string first = made.out.substr(0, made.out.find('\n'));
    if (r.prefix)
      EXPECT_TRUE(first.starts_with("dxe-make-fv: " + message)) << r.name << "\n" << made.out;
    else
      EXPECT_EQ(first, "dxe-make-fv: " + message) << r.name;
    EXPECT_FALSE(fs::exists(out)) << r.name;

    const auto boot = dxetest::RunCommand("(" DXE_BINARY_DIR "/emulator/dxe-emu boot --drivers '" + dir.string() + "' 2>&1 >/dev/null)");
    EXPECT_EQ(boot.exitCode, 2) << r.name << "\n" << boot.out;
    EXPECT_NE(boot.out.find("dxe-emu boot: " + message + (r.prefix ? "" : "\n")), std::string::npos)
        << r.name << "\n" << boot.out;
    // The refusal is the cause of an empty volume, and said as such: every line is one of boot's.
    EXPECT_EQ(boot.out.find("holds no driver"), std::string::npos) << r.name << "\n" << boot.out;
    for (size_t at = 0; at < boot.out.size(); at = boot.out.find('\n', at) + 1)
      EXPECT_TRUE(boot.out.compare(at, 14, "dxe-emu boot: ") == 0) << r.name << "\n" << boot.out;
  }
}

}  // namespace
