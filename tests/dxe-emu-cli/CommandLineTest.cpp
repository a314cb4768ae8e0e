// The option parser every command reads its options through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "emulator/cli/CommandLine.h"
#include "tests/support/ProgramRun.h"

namespace {

using dxe_emu::cli::Arg;
using dxe_emu::cli::OptionDef;
using dxe_emu::cli::Parsed;

constexpr OptionDef kDefs[] = {
    {"db", Arg::One},         {"dbx", Arg::One},     {"host-drivers", Arg::None}, {"trace", Arg::Optional},
    {"install", Arg::Many},   {"quiet", Arg::None, 'q'}, {"keys", Arg::One, 'k'},  {"secure-boot", Arg::One},
};

// The parse as one line: each option with its values, then the operands and the words after "--".
std::string Show(const std::vector<std::string> &args) {
  Parsed p;
  const std::string mistake = dxe_emu::cli::Parse(args, kDefs, &p);
  if (!mistake.empty()) return "error: " + mistake;
  std::string s;
  for (const auto &o : p.options) {
    s += o.name;
    for (const auto &v : o.values) s += "=" + v;
    s += " ";
  }
  s += "|";
  for (const auto &w : p.operands) s += " " + w;
  s += " |";
  if (p.sawDashDash) s += " --";
  for (const auto &w : p.rest) s += " " + w;
  return s;
}

TEST(CommandLine, ReadsOptionsValuesOperandsAndTheWordsAfterTheSeparator) {
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"IMAGE", "--db", "a.der", "--dbx=b.der"}, "db=a.der dbx=b.der | IMAGE |"},
      {{"--host-drivers", "IMAGE"}, "host-drivers | IMAGE |"},
      {{"--trace", "out.txt", "--host-drivers"}, "trace=out.txt host-drivers | |"},
      {{"--trace", "--host-drivers"}, "trace host-drivers | |"},
      {{"--trace=out.txt", "IMAGE"}, "trace=out.txt | IMAGE |"},
      // An optional value is one word at most.
      {{"--trace", "out.txt", "IMAGE"}, "trace=out.txt | IMAGE |"},
      {{"--install", "A", "B", "C", "--db", "x"}, "install=A=B=C db=x | |"},
      {{"-q", "-k", "\\r", "IMAGE"}, "quiet keys=\\r | IMAGE |"},
      {{"-kabc"}, "keys=abc | |"},
      // A unique prefix of a long name is that name.
      {{"--secure", "1"}, "secure-boot=1 | |"},
      {{"IMAGE", "--", "-v", "--db", "x"}, "| IMAGE | -- -v --db x"},
      {{"IMAGE", "--"}, "| IMAGE | --"},
      // "--" taken as a value is not the separator.
      {{"--keys=--"}, "keys=-- | |"},
  };
  for (const auto &c : cases) EXPECT_EQ(Show(c.args), c.shown) << c.shown;
}

TEST(CommandLine, NamesEachMistake) {
  const struct {
    std::vector<std::string> args;
    std::string mistake;
  } cases[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"--nope=1"}, "unknown option --nope"},
      {{"-z"}, "unknown option -z"},
      {{"--db"}, "--db needs a value"},
      {{"--db="}, "--db needs a value"},
      {{"--db", "--host-drivers"}, "--db needs a value"},
      {{"-k"}, "--keys needs a value"},
      {{"--install"}, "--install needs a value"},
      {{"--host-drivers=yes"}, "--host-drivers takes no value"},
      {{"--d", "x"}, "ambiguous option --d"},
  };
  for (const auto &c : cases) EXPECT_EQ(Show(c.args), "error: " + c.mistake) << c.mistake;
}

TEST(CommandLine, TheLastOfAnOptionGivenTwiceCountsAndConflictsAreNamed) {
  Parsed p;
  ASSERT_EQ(dxe_emu::cli::Parse({"--db", "a", "--db", "b", "--host-drivers"}, kDefs, &p), "");
  ASSERT_NE(p.Last("db"), nullptr);
  EXPECT_EQ(p.Last("db")->values, std::vector<std::string>{"b"});
  EXPECT_EQ(p.Last("dbx"), nullptr);
  EXPECT_EQ(dxe_emu::cli::Conflict(p, "db", "host-drivers"), "--db and --host-drivers cannot be given together");
  EXPECT_EQ(dxe_emu::cli::Conflict(p, "db", "dbx"), "");
  // A parse starts afresh: nothing of the last one is left.
  ASSERT_EQ(dxe_emu::cli::Parse({"IMAGE"}, kDefs, &p), "");
  EXPECT_TRUE(p.options.empty());
  EXPECT_EQ(p.operands, std::vector<std::string>{"IMAGE"});
}

}  // namespace

namespace {

// dxe-emu as a user runs it, standard error joined to standard output.
dxetest::ProgramRun DxeEmu(const std::string &args) { return dxetest::RunDxeEmu(args, true); }

const std::string kImage = std::string(DXE_ISV_FIXTURE_DIR) + "/signed/driver-sha256.efi";
const std::string kRoot = std::string(DXE_ISV_FIXTURE_DIR) + "/pki/root.der";

// Each mistake is named as what it is, on one line, with exit status 2 and nothing else printed.
TEST(DxeEmuCommandLine, EachMistakeIsNamedAsWhatItIs) {
  const struct {
    std::string args, message;
  } cases[] = {
      {"boot --platform", "dxe-emu boot: --platform needs a value (see dxe-emu help boot)"},
      {"boot --report=xml", "dxe-emu boot: --report takes text or json, not 'xml'"},
      {"boot --scenario nowhere", "dxe-emu boot: --scenario: no built-in platform 'nowhere' (there are "},
      {"boot --scenario default --platform x.json", "dxe-emu boot: --platform and --scenario cannot be given together"},
      {"boot --fv a.fv --drivers d", "dxe-emu boot: --fv and --drivers cannot be given together"},
      {"boot --host-drivers=1", "dxe-emu boot: --host-drivers takes no value"},
      {"boot stray", "dxe-emu boot: unexpected argument stray"},
      {"boot --t", "dxe-emu boot: ambiguous option --t"},
      {"acpi --find", "dxe-emu acpi: --find needs a value (see dxe-emu help acpi)"},
      {"acpi --install", "dxe-emu acpi: --install needs a value"},
      {"acpi --dumb x", "dxe-emu acpi: unknown option --dumb"},
      {"verify-image " + kImage + " --origin=usb", "dxe-emu verify-image: --origin takes fv, option-rom, removable, fixed or none, not 'usb'"},
      {"verify-image " + kImage + " --secure-boot 2", "dxe-emu verify-image: --secure-boot takes 0 or 1, not '2'"},
      {"verify-image " + kImage + " --digests some", "dxe-emu verify-image: --digests takes all, not 'some'"},
      {"verify-image " + kImage + " " + kImage, "dxe-emu verify-image: one image only"},
      {"verify-image " + kImage + " --db", "dxe-emu verify-image: --db needs a value"},
      {"run " + kImage + " --keys", "dxe-emu run: --keys needs a value (see dxe-emu help run)"},
      {"run " + kImage + " --fv a.fv --drivers d", "dxe-emu run: --fv and --drivers cannot be given together"},
      {"run " + kImage + " -x", "dxe-emu run: unknown option -x"},
      {"help nothing", "dxe-emu help: unknown command nothing"},
  };
  for (const auto &c : cases) {
    const dxetest::ProgramRun run = DxeEmu(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.args << "\n" << run.out;
    EXPECT_TRUE(run.out.starts_with(c.message)) << c.args << "\n" << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << c.args << "\n" << run.out;
  }
}

// dxe-make-fv reads its options through the same parser.
TEST(DxeEmuCommandLine, DxeMakeFvFollowsTheSameConventions) {
  const std::string tool = DXE_BINARY_DIR "/emulator/dxe-make-fv";
  for (const char *help : {" --help", " -h"}) {
    const dxetest::ProgramRun run = dxetest::RunCommand(tool + help, true);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(run.out.starts_with("usage: dxe-make-fv --drivers DIR --out FILE")) << run.out;
  }
  EXPECT_TRUE(dxetest::RunCommand(tool + " --version").out.starts_with("dxe-make-fv "));
  const std::pair<std::string, std::string> cases[] = {
      {" --drivers", "dxe-make-fv: --drivers needs a value (see dxe-make-fv --help)\n"},
      {" --drivers d", "dxe-make-fv: --out FILE is needed (see dxe-make-fv --help)\n"},
      {" --out x.fv", "dxe-make-fv: --drivers DIR is needed (see dxe-make-fv --help)\n"},
      {" --drivers d --out x.fv extra", "dxe-make-fv: unexpected argument extra (see dxe-make-fv --help)\n"},
      {" --frobnicate", "dxe-make-fv: unknown option --frobnicate (see dxe-make-fv --help)\n"},
      // A folder that is not there is no folder without drivers (that one gives an empty volume).
      {" --drivers /nonexistent-dxe-folder --out x.fv", "dxe-make-fv: --drivers /nonexistent-dxe-folder: no such folder\n"},
      {" --drivers /dev/null --out x.fv", "dxe-make-fv: --drivers /dev/null: not a folder\n"},
  };
  for (const auto &[args, message] : cases) {
    const dxetest::ProgramRun run = dxetest::RunCommand(tool + args, true);
    EXPECT_EQ(run.exitCode, 2) << args;
    EXPECT_EQ(run.out, message) << args;
  }
}

TEST(DxeEmuCommandLine, OptionValuesMayFollowAnEqualsSign) {
  const dxetest::ProgramRun spaced = DxeEmu("verify-image " + kImage + " --db " + kRoot + " --secure-boot 1");
  const dxetest::ProgramRun joined = DxeEmu("verify-image " + kImage + " --db=" + kRoot + " --secure-boot=1");
  EXPECT_EQ(spaced.exitCode, 0) << spaced.out;
  EXPECT_TRUE(spaced.out.starts_with("allowed\n")) << spaced.out;
  EXPECT_EQ(joined.out, spaced.out);
  EXPECT_EQ(joined.exitCode, spaced.exitCode);
}

TEST(DxeEmuCommandLine, VersionHelpQuietAndVerbose) {
  const dxetest::ProgramRun version = DxeEmu("--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("dxe-emu ")) << version.out;
  for (const char *command : {"boot", "acpi", "verify-image", "run"}) {
    const dxetest::ProgramRun help = DxeEmu(std::string("help ") + command);
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_EQ(help.out, DxeEmu(std::string(command) + " --help").out) << command;
    EXPECT_NE(help.out.find("-q, --quiet"), std::string::npos) << help.out;
  }
  // -q: the status and nothing on standard output; -v: what is read, on standard error.
  const dxetest::ProgramRun quiet = dxetest::RunDxeEmu("verify-image -q " + kImage + " --db " + kRoot + " --secure-boot 1");
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  const dxetest::ProgramRun bootQuiet = dxetest::RunDxeEmu("boot --quiet");
  EXPECT_EQ(bootQuiet.exitCode, 0);
  EXPECT_EQ(bootQuiet.out, "");
  const dxetest::ProgramRun verbose = dxetest::RunCommand("(" DXE_BINARY_DIR "/emulator/dxe-emu boot -v 2>&1 >/dev/null)");
  EXPECT_NE(verbose.out.find("dxe-emu boot: platform examples/default.json (built in)\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("dxe-emu boot: drivers from "), std::string::npos) << verbose.out;
}

// 0: done and every expectation held; 1: the platform said no; 2: bad usage or a bad input file,
// found before anything runs.
TEST(DxeEmuCommandLine, ExitStatusesMeanTheSameForEveryCommand) {
  const std::string dir = ::testing::TempDir() + "/dxe-emu-cli-" + std::to_string(::getpid());
  ASSERT_EQ(dxetest::RunCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "/no-drivers'").exitCode, 0);
  const std::string unwritable = dir + "/missing-folder/out";
  ASSERT_EQ(dxetest::RunCommand(DXE_BINARY_DIR "/emulator/dxe-make-fv --drivers '" + dir + "/no-drivers' --out '" + dir +
                                "/empty.fv'")
                .exitCode,
            0);
  const struct {
    std::string args;
    int status;
    std::string message;  // the start of standard error's line ("" for none)
  } cases[] = {
      {"acpi --host-drivers --find '\\TNVB'", 0, ""},
      {"acpi --host-drivers --find '\\_SB.NONE'", 1, ""},
      {"acpi --host-drivers --dump " + unwritable, 2, "dxe-emu acpi: cannot write " + unwritable},
      {"boot --acpi-dump " + unwritable, 2, "dxe-emu boot: cannot write " + unwritable},
      // Writable when checked, full when written: still a file that could not be written.
      {"acpi --host-drivers --dump /dev/full", 2, "dxe-emu acpi: cannot write /dev/full"},
      {"boot --acpi-dump /dev/full", 2, "dxe-emu boot: cannot write /dev/full"},
      {"boot --tpm-log " + unwritable, 2, "dxe-emu boot: cannot write " + unwritable},
      {"boot --timeline " + dir, 2, "dxe-emu boot: cannot write " + dir + " (a folder)"},
      {"boot --fv " + dir + "/empty.fv", 2, "dxe-emu boot: the driver volume " + dir + "/empty.fv holds no driver"},
  };
  for (const auto &c : cases) {
    const dxetest::ProgramRun err = dxetest::RunCommand("(" DXE_BINARY_DIR "/emulator/dxe-emu " + c.args + " 2>&1 >/dev/null)");
    const dxetest::ProgramRun out = dxetest::RunDxeEmu(c.args);
    EXPECT_EQ(out.exitCode, c.status) << c.args << "\n" << err.out;
    if (c.message.empty()) {
      EXPECT_EQ(err.out, "") << c.args;
    } else {
      EXPECT_TRUE(err.out.starts_with(c.message)) << c.args << "\n" << err.out;
      // Checked before anything ran: no report.
      if (c.status == 2 && c.args.find(".fv") == std::string::npos && c.args.find("/dev/full") == std::string::npos)
        EXPECT_EQ(out.out, "") << c.args;
    }
  }
  dxetest::RunCommand("rm -rf '" + dir + "'");
}

}  // namespace
