// docs/schemas/platform.schema.json against the platform file reader: every example and every
// fuzz-corpus file the reader takes is valid under the schema, and files the reader refuses for a
// reason the schema can see (an unknown field or offset name, a wrong type, a missing required
// field, a word outside its list, a number out of range, a malformed GUID or integer string) are
// refused by the schema too, at the value the reader names or the object that holds it. The
// schema is checked with python3's jsonschema module; without it the tests are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emulator/board/PlatformDescription.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SchemaValidator.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSource = DXE_SOURCE_DIR;
const fs::path kSchema = kSource / "docs/schemas/platform.schema.json";

std::string ReadFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct SchemaVerdict {
  bool valid;
  std::vector<std::string> pointers;  // the values refused
  std::string output;
};

SchemaVerdict ValidateAgainstSchema(const fs::path &file) {
  const auto run =
      dxetest::RunCommand(*dxetest::SchemaPython() + " " + dxetest::kSchemaValidator.string() + " " + kSchema.string() + " " + file.string(), true);
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.out;
  SchemaVerdict verdict{run.exitCode == 0, {}, run.out};
  if (run.exitCode == 1) {
    size_t at = 0;
    for (size_t end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = run.out.substr(at, end - at);
      verdict.pointers.push_back(line.substr(0, line.find('\t')));
    }
  }
  return verdict;
}

// The reader's verdict: nothing when it takes the text, else its one-line problem.
std::optional<std::string> ReaderProblem(const std::string &text, const fs::path &file) {
  std::string problem;
  if (dxe_emu::ParsePlatformDescription(text, file.string(), file.parent_path(), &problem)) return std::nullopt;
  return problem;
}

fs::path Scratch() {
  const fs::path dir = fs::path(DXE_BINARY_DIR) / "platform-schema-test";
  fs::create_directories(dir);
  return dir;
}

class PlatformSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dxetest::SchemaPython()) GTEST_SKIP() << "no python3 with the jsonschema module (Debian: python3-jsonschema)";
  }
};

TEST_F(PlatformSchema, ExamplesAndTheCorpusFilesTheReaderTakesAreValid) {
  std::vector<fs::path> examples, corpus;
  for (const auto &e : fs::directory_iterator(kSource / "examples"))
    if (e.path().extension() == ".json") examples.push_back(e.path());
  for (const auto &e : fs::directory_iterator(kSource / "fuzz/corpus/platform-description")) corpus.push_back(e.path());
  ASSERT_GE(examples.size(), 4u);
  ASSERT_GE(corpus.size(), 6u);
  size_t validated = 0;
  for (const auto &file : examples) {
    const auto problem = ReaderProblem(ReadFile(file), file);
    ASSERT_FALSE(problem) << *problem;
    const SchemaVerdict verdict = ValidateAgainstSchema(file);
    EXPECT_TRUE(verdict.valid) << file << ":\n" << verdict.output;
    ++validated;
  }
  for (const auto &file : corpus) {
    if (ReaderProblem(ReadFile(file), file)) continue;  // a corpus file may be one the reader refuses
    const SchemaVerdict verdict = ValidateAgainstSchema(file);
    EXPECT_TRUE(verdict.valid) << file << ":\n" << verdict.output;
    ++validated;
  }
  EXPECT_GE(validated, examples.size() + 6);
}

// One change to examples/default.json: the value at `pointer` replaced (or added) by `value`,
// or removed when `value` is empty.
struct Edit {
  const char *pointer;
  const char *value;
};

json Edited(const std::vector<Edit> &edits) {
  json doc = json::parse(ReadFile(kSource / "examples/default.json"));
  for (const Edit &e : edits) {
    const json::json_pointer at(e.pointer);
    if (*e.value) {
      doc[at] = json::parse(e.value);
    } else {
      doc[at.parent_pointer()].erase(at.back());
    }
  }
  return doc;
}

fs::path WriteCase(const std::string &name, const json &doc) {
  const fs::path file = Scratch() / (name + ".json");
  std::ofstream(file, std::ios::binary) << doc.dump(2);
  return file;
}

struct RefusedCase {
  const char *name;
  Edit edit;
  const char *readerPointer;  // where the reader says the problem is
};

class PlatformSchemaRefuses : public ::testing::WithParamInterface<RefusedCase>, public PlatformSchema {};

TEST_P(PlatformSchemaRefuses, WhatTheReaderRefuses) {
  const RefusedCase &c = GetParam();
  const fs::path file = WriteCase(c.name, Edited({c.edit}));
  const auto problem = ReaderProblem(ReadFile(file), file);
  ASSERT_TRUE(problem) << "the reader takes " << c.name;
  EXPECT_NE(problem->find(file.string() + ": " + c.readerPointer + ": expected"), std::string::npos) << *problem;
  const SchemaVerdict verdict = ValidateAgainstSchema(file);
  ASSERT_FALSE(verdict.valid) << c.name;
  // The schema names the value itself, its object (a field it does not know or misses), or a
  // field inside it (the one that may not go with another).
  const std::string reader = c.readerPointer;
  const std::string parent = reader.rfind('/') == 0 ? "/" : reader.substr(0, reader.rfind('/'));
  bool same = false;
  for (const std::string &p : verdict.pointers)
    same = same || p == reader || p == parent || p.starts_with(reader + "/");
  EXPECT_TRUE(same) << "reader: " << *problem << "\nschema:\n" << verdict.output;
}

INSTANTIATE_TEST_SUITE_P(
    DefaultExampleChanged, PlatformSchemaRefuses,
    ::testing::Values(
        RefusedCase{"UnknownTopLevelField", {"/firmwareVolume", "[]"}, "/firmwareVolume"},
        RefusedCase{"UnknownDriveField", {"/storage/ataDrives/0/smart", "true"}, "/storage/ataDrives/0/smart"},
        RefusedCase{
            "UnknownDatabaseEntryField", {"/variables/dbx/0/imageSha384", "\"a.efi\""}, "/variables/dbx/0/imageSha384"},
        RefusedCase{"UnknownSetupOffset", {"/variables/Setup/ProbeEnabled", "1"}, "/variables/Setup/ProbeEnabled"},
        RefusedCase{"SetupOffsetOfTheOtherVariable",
                    {"/variables/SaSetup/SecurityLevel", "1"},
                    "/variables/SaSetup/SecurityLevel"},
        RefusedCase{"NameNotAString", {"/storage/ataDrives/1/name", "5"}, "/storage/ataDrives/1/name"},
        RefusedCase{"SecureBootABoolean", {"/variables/SecureBoot", "true"}, "/variables/SecureBoot"},
        RefusedCase{"DevicesNotAnArray", {"/devices", "{}"}, "/devices"},
        RefusedCase{"PtrPcdValueANumber", {"/pcds/0/value", "5"}, "/pcds/0/value"},
        RefusedCase{"Uint8PcdValueAString", {"/pcds/4/value", "\"on\""}, "/pcds/4/value"},
        RefusedCase{"VolumeSizeMissing", {"/firmwareVolumes/0/size", ""}, "/firmwareVolumes/0/size"},
        RefusedCase{"OnPadMissing", {"/nvmeFeature/onPad", ""}, "/nvmeFeature/onPad"},
        RefusedCase{"RevocationTimeMissing", {"/variables/dbx/1/revokedAt", ""}, "/variables/dbx/1/revokedAt"},
        RefusedCase{"DeviceKindOutsideTheList", {"/devices/0/kind", "\"usb\""}, "/devices/0/kind"},
        RefusedCase{"EventOutsideTheList", {"/events/1", "\"exit-boot-services\""}, "/events/1"},
        RefusedCase{"PcdTypeOutsideTheList", {"/pcds/1/type", "\"uint128\""}, "/pcds/1/type"},
        RefusedCase{"RootPortIndexPast23", {"/thunderbolt/rootPorts/0/index", "24"}, "/thunderbolt/rootPorts/0/index"},
        RefusedCase{"SetupByteOver255", {"/variables/Setup/SecurityLevel", "256"}, "/variables/Setup/SecurityLevel"},
        RefusedCase{"NegativeInteger", {"/variables/Timeout", "-1"}, "/variables/Timeout"},
        RefusedCase{
            "HexStringWithANonHexDigit", {"/firmwareVolumes/0/base", "\"0xFF80000G\""}, "/firmwareVolumes/0/base"},
        RefusedCase{
            "IntegerStringWithANewline", {"/firmwareVolumes/0/base", "\"4286578688\\n\""}, "/firmwareVolumes/0/base"},
        RefusedCase{"GuidWithoutDashes",
                    {"/firmwareRegions/0/volume", "\"5C60F367A505419A859E2A43101E8C39\""},
                    "/firmwareRegions/0/volume"},
        RefusedCase{"PlatformLangNotAscii", {"/variables/PlatformLang", "\"en-\\u00c9\""}, "/variables/PlatformLang"},
        RefusedCase{"MethodNameInLowerCase",
                    {"/thunderbolt/hob/ports/0/methodName", "\"tbt0\""},
                    "/thunderbolt/hob/ports/0/methodName"},
        RefusedCase{"ModelOver40Characters",
                    {"/storage/nvmeControllers/0/model", "\"EMU NVMe 512GB with a model number longer than forty\""},
                    "/storage/nvmeControllers/0/model"},
        RefusedCase{"EmptyDevicePath", {"/secureBoot/disk", "\"\""}, "/secureBoot/disk"},
        RefusedCase{"ThreeThunderboltPorts", {"/thunderbolt/hob/ports/2", "{}"}, "/thunderbolt/hob/ports"},
        RefusedCase{"EventTwice", {"/events/1", "\"end-of-dxe\""}, "/events/1"},
        RefusedCase{"RemovablePciDevice", {"/devices/2/removable", "true"}, "/devices/2/removable"},
        RefusedCase{"BusOfABlockDevice", {"/devices/0/bus", "1"}, "/devices/0/bus"},
        RefusedCase{
            "IndexOfAProcessorRootPort", {"/thunderbolt/rootPorts/1/index", "0"}, "/thunderbolt/rootPorts/1/index"},
        RefusedCase{
            "ChipsetRootPortWithoutIndex", {"/thunderbolt/rootPorts/0/index", ""}, "/thunderbolt/rootPorts/0/index"},
        RefusedCase{"VolumeNameWithoutFile",
                    {"/firmwareVolumes/0/name", "\"5C60F367-A505-419A-859E-2A43101E8C39\""},
                    "/firmwareVolumes/0"},
        RefusedCase{"ExtractedHandleWithAName",
                    {"/volumeHandles/1/name", "\"5C60F367-A505-419A-859E-2A43101E8C39\""},
                    "/volumeHandles/1"},
        RefusedCase{"VolumeFileAfterEndOfDxe", {"/images/0/when", "\"after-end-of-dxe\""}, "/images/0/when"},
        RefusedCase{"RegionsWithoutHandles", {"/volumeHandles", ""}, "/firmwareRegions"},
        RefusedCase{"UnknownExpectation", {"/expect", "{\"reboot\": true}"}, "/expect/reboot"},
        RefusedCase{"ExpectedHaltNotABoolean", {"/expect", "{\"halt\": 0}"}, "/expect/halt"},
        RefusedCase{"ExpectedDriverStatusNoStatus", {"/expect", "{\"drivers\": {\"AcpiTableDxe\": \"fine\"}}"},
                    "/expect/drivers/AcpiTableDxe"},
        RefusedCase{"ExpectedLevelPast255", {"/expect", "{\"thunderboltLevelAfter\": 256}"}, "/expect/thunderboltLevelAfter"},
        RefusedCase{"OriginPastFour", {"/images/0/expectedOrigin", "\"5 (none)\""}, "/images/0/expectedOrigin"},
        RefusedCase{"LoaderExpectationNoDecision", {"/secureBoot/loaders/0/expected", "\"accepted\""},
                    "/secureBoot/loaders/0/expected"},
        RefusedCase{"BridgeResponseOfAHiddenBridge",
                    {"/chipset", "{\"bridge\": \"hidden\", \"bridgeResponse\": 1}"},
                    "/chipset/bridgeResponse"}),
    [](const auto &info) { return std::string(info.param.name); });

// Forms the reader takes that the examples do not use are valid too: integers as 0X hex, as
// decimal strings, with leading zeros, at the top of their range; names beyond ASCII; a digest
// given as text in a database entry.
TEST_F(PlatformSchema, OtherFormsTheReaderTakesAreValid) {
  const fs::path file = WriteCase(
      "IntegerForms",
      Edited({{"/firmwareVolumes/0/base", "\"0XFF800000\""},
              {"/firmwareVolumes/0/size", "\"8388608\""},
              {"/variables/Setup/OptionWord4", "65535"},
              {"/variables/Setup/SecurityLevel", "\"0x00000002\""},
              {"/pcds/1/value", "18446744073709551615"},
              {"/thunderbolt/rootPorts/0/index", "\"0\""},
              {"/storage/ataDrives/0/name", "\"Boot SSD \\u00e9\\u4e2d\""},
              {"/variables/db/0", "\"sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\""},
              {"/images/0/expectedOrigin", "\"1\""},
              {"/secureBoot/loaders/0/expected", "\"allowed\""},
              {"/secureBoot/loaders/1/expected", "\"\""},
              {"/expect", "{\"drivers\": {\"AcpiTableDxe\": \"EFI_SUCCESS\", \"X\": \"not dispatched\"}, \"denials\": [], "
                          "\"halt\": false, \"thunderboltLevelAfter\": \"0x00\", \"warnings\": [\"a\\n\"]}"}}));
  const auto problem = ReaderProblem(ReadFile(file), file);
  ASSERT_FALSE(problem) << *problem;
  const SchemaVerdict verdict = ValidateAgainstSchema(file);
  EXPECT_TRUE(verdict.valid) << verdict.output;
}

}  // namespace
