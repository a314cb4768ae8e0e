// The dispatcher: the order its files start in, whatever their order in the volume; what it says
// of files that never become ready and of broken ones; the real drivers from a volume, judged by
// ImageSecurityDxe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "Guid/FirmwareRegion.h"
#include "Guid/PlatformGuids.h"
#include "Protocol/AcpiTable.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "Protocol/Pcd.h"
#include "Protocol/Security2Arch.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/dispatcher/Dispatcher.h"
#include "emulator/components/firmware-volume/FirmwareVolumes.h"
#include "emulator/components/hii/HiiDatabase.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/thunderbolt/ThunderboltPlatform.h"
#include "emulator/core/Emulator.h"
#include "tests/firmware-volume/VolumeHarness.h"

namespace {

using namespace fvtest;

struct HostDriver {
  uint8_t n;
  const char *depex;
  std::vector<uint8_t> installs;  // protocol numbers
};

class DispatchRun {
 public:
  DispatchRun() : loader(emu) {}

  emu::DispatchOutcome Run(const std::vector<std::vector<uint8_t>> &files,
                           const std::vector<HostDriver> &drivers = {}) {
    volume = std::make_unique<emu::FirmwareVolumeImage>(emu, ffs2::BuildVolume(files));
    const uint64_t a = volume->Address();
    volume->Install(emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, a, a + volume->Size() - 1).Build());
    return Dispatch(drivers);
  }

  emu::DispatchOutcome Dispatch(const std::vector<HostDriver> &drivers) {
    Load(drivers);
    dispatcher->Dispatch();
    return dispatcher->Outcome();
  }

  // The dispatcher over the installed volume, its files read, nothing started yet.
  void Load(const std::vector<HostDriver> &drivers) {
    dispatcher = std::make_unique<emu::Dispatcher>(emu, loader);
    for (const HostDriver &d : drivers) {
      dispatcher->SetHostEntry(FileGuid(d.n), [this, d](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
        started.push_back(d.n);
        for (uint8_t p : d.installs) {
          EFI_HANDLE h = nullptr;
          const EFI_GUID g = ProtocolGuid(p);
          emu.InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, nullptr);
        }
        return EFI_SUCCESS;
      });
    }
    dispatcher->Load(*volume, "Test.fv");
  }

  // The volume of these files, published, and the dispatcher loaded over it.
  void Prepare(const std::vector<std::vector<uint8_t>> &files, const std::vector<HostDriver> &drivers = {}) {
    volume = std::make_unique<emu::FirmwareVolumeImage>(emu, ffs2::BuildVolume(files));
    const uint64_t a = volume->Address();
    volume->Install(emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, a, a + volume->Size() - 1).Build());
    Load(drivers);
  }

  emu::Emulator emu;
  emu::ImageLoader loader;
  std::unique_ptr<emu::FirmwareVolumeImage> volume;
  std::unique_ptr<emu::Dispatcher> dispatcher;
  std::vector<uint8_t> started;
};

std::vector<std::vector<uint8_t>> Files(const std::vector<HostDriver> &drivers) {
  std::vector<std::vector<uint8_t>> files;
  for (const HostDriver &d : drivers) files.push_back(HostFile(d.n, d.depex, "D" + std::to_string(d.n)));
  return files;
}

size_t Position(const std::vector<uint8_t> &order, uint8_t n) {
  return size_t(std::find(order.begin(), order.end(), n) - order.begin());
}

// A chain with an OR, a driver that goes right AFTER another and one that goes right BEFORE one,
// in every order of the files.
TEST(Dispatcher, EveryFileOrderStartsTheDriversInAnOrderTheirExpressionsAllow) {
  const std::vector<HostDriver> drivers = {
      {1, "TRUE END", {1}},
      {2, "PUSH P1 END", {2}},
      {3, "PUSH P1 PUSH P2 AND END", {3}},
      {4, "PUSH P3 PUSH P9 OR END", {4}},
      {5, "AFTER F2 END", {}},
      {6, "BEFORE F3 END", {}},
  };
  std::vector<size_t> order(drivers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  size_t runs = 0;
  do {
    std::vector<HostDriver> shuffled;
    for (size_t i : order) shuffled.push_back(drivers[i]);
    DispatchRun run;
    const emu::DispatchOutcome out = run.Run(Files(shuffled), shuffled);
    ++runs;
    ASSERT_EQ(run.started.size(), 6u) << "run " << runs;
    EXPECT_TRUE(out.NeverReady.empty());
    EXPECT_TRUE(out.Problems.empty());
    const auto at = [&](uint8_t n) { return Position(run.started, n); };
    EXPECT_LT(at(1), at(2));
    EXPECT_LT(at(2), at(3));
    EXPECT_LT(at(3), at(4));
    EXPECT_EQ(at(5), at(2) + 1) << "AFTER F2 goes right after it";
    EXPECT_EQ(at(6) + 1, at(3)) << "BEFORE F3 goes right before it";
    ASSERT_EQ(out.Dispatched.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(out.Dispatched[i].Name, "D" + std::to_string(run.started[i]));
      EXPECT_EQ(out.Dispatched[i].Result.Status, EFI_SUCCESS);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 720u);
}

// An earlier file becomes ready through a later one: the search starts again from the first file.
TEST(Dispatcher, LooksAgainFromTheFirstFileAfterEachStart) {
  const std::vector<HostDriver> drivers = {
      {1, "PUSH P3 END", {1}}, {2, "PUSH P1 END", {2}}, {3, "TRUE END", {3}}, {4, "TRUE END", {}}};
  DispatchRun run;
  run.Run(Files(drivers), drivers);
  EXPECT_EQ(run.started, (std::vector<uint8_t>{3, 1, 2, 4}));
}

// A DXE dispatcher runs again once other firmware has installed protocols: each pass starts what
// has become ready since the last, and what still waits is said with the part that fails now.
TEST(Dispatcher, ALaterPassStartsWhatBecameReadySince) {
  const std::vector<HostDriver> drivers = {
      {1, "TRUE END", {1}}, {2, "PUSH P5 END", {2}}, {3, "PUSH P2 END", {}}, {4, "PUSH P6 END", {}}};
  DispatchRun run;
  run.Prepare(Files(drivers), drivers);
  EXPECT_EQ(run.dispatcher->Dispatch(), 1u);
  emu::DispatchOutcome out = run.dispatcher->Outcome();
  ASSERT_EQ(out.Dispatched.size(), 1u);
  EXPECT_EQ(out.Dispatched[0].Pass, 1u);
  EXPECT_EQ(out.NeverReady.size(), 3u);
  EXPECT_EQ(run.dispatcher->Dispatch(), 0u) << "nothing new installed, nothing started";

  EFI_HANDLE h = nullptr;
  const EFI_GUID p5 = ProtocolGuid(5);
  ASSERT_EQ(run.emu.InstallProtocolInterface(&h, &p5, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(run.dispatcher->Dispatch(), 2u);
  EXPECT_EQ(run.started, (std::vector<uint8_t>{1, 2, 3}));
  out = run.dispatcher->Outcome();
  ASSERT_EQ(out.Dispatched.size(), 3u);
  EXPECT_EQ(out.Dispatched[1].Name, "D2");
  EXPECT_EQ(out.Dispatched[1].Pass, 3u);
  EXPECT_EQ(out.Dispatched[2].Name, "D3");
  EXPECT_EQ(out.Dispatched[2].Pass, 3u);
  ASSERT_EQ(out.NeverReady.size(), 1u);
  EXPECT_EQ(out.NeverReady[0].Name, "D4");
  EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(ProtocolGuid(6)) + " is not installed");
  EXPECT_EQ(run.dispatcher->Dispatch(), 0u);
  EXPECT_EQ(run.started.size(), 3u) << "a started driver is never started again";
}

TEST(Dispatcher, ListsDriversWhoseExpressionsNeverHoldWithTheFailingPart) {
  const std::vector<HostDriver> drivers = {
      {1, "TRUE END", {1}},
      {2, "PUSH P1 PUSH P8 AND END", {}},
      {3, "FALSE END", {}},
      {4, "PUSH P1 NOT END", {}},
      {5, "SOR TRUE END", {}},
      {6, "AFTER F9 END", {}},
      {7, "BEFORE F2 END", {}},
      {8, "PUSH P7 PUSH P8 OR END", {}},
  };
  DispatchRun run;
  const emu::DispatchOutcome out = run.Run(Files(drivers), drivers);
  EXPECT_EQ(run.started, (std::vector<uint8_t>{1}));
  const std::string p7 = emu::GuidName(ProtocolGuid(7)), p8 = emu::GuidName(ProtocolGuid(8));
  const std::map<std::string, std::string> expected = {
      {"D2", p8 + " is not installed"},
      {"D3", "FALSE"},
      {"D4", "NOT " + emu::GuidName(ProtocolGuid(1)) + ": it holds"},
      {"D5", "SOR: no request to schedule it came"},
      {"D6", "AFTER " + emu::GuidName(FileGuid(9)) + ": no such file"},
      {"D7", "BEFORE D2: that file was never started"},
      {"D8", "(" + p7 + " OR " + p8 + "): neither side holds"},
  };
  ASSERT_EQ(out.NeverReady.size(), expected.size());
  for (const emu::WaitingDriver &w : out.NeverReady) {
    ASSERT_TRUE(expected.count(w.Name)) << w.Name;
    EXPECT_EQ(w.Failing, expected.at(w.Name)) << w.Name;
  }
  EXPECT_TRUE(out.Problems.empty());
}

std::string Hex(size_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%zX", v);
  return t;
}

TEST(Dispatcher, BrokenFilesAreNamedWithTheirOffsetAndTheRestStillRuns) {
  const std::vector<HostDriver> drivers = {{1, "TRUE END", {1}}, {2, "PUSH P1 END", {2}}, {3, "PUSH P1 END", {3}},
                                           {4, "PUSH P1 END", {4}}, {5, "PUSH P2 END", {5}}};
  std::vector<std::vector<uint8_t>> files = Files(drivers);
  files[1][17] ^= 0x01;  // D2: data checksum
  // D3: an expression without END; D4: an expression but no image.
  files[2] = ffs2::BuildDriverFile(FileGuid(3), emu::ImageLoader::HostDriverImage(), std::vector<uint8_t>{EFI_DEP_TRUE},
                                   u"D3", u"1.0", 1);
  files[3] = ffs2::BuildFile(FileGuid(4), EFI_FV_FILETYPE_DRIVER,
                             {{EFI_SECTION_DXE_DEPEX, Depex("TRUE END")}, {EFI_SECTION_USER_INTERFACE, ffs2::Ucs2(u"D4")}});
  // Not a driver: no business of the dispatcher.
  files.push_back(ffs2::BuildFile(FileGuid(6), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {1, 2, 3}}}));
  DispatchRun run;
  const emu::DispatchOutcome out = run.Run(files, drivers);
  EXPECT_EQ(run.started, (std::vector<uint8_t>{1}));
  EXPECT_EQ(out.Dispatched.size(), 1u) << "a file without an image is not loaded";
  const ffs2::Volume v = ffs2::ParseVolume(ffs2::BuildVolume(files));
  ASSERT_EQ(v.Files.size(), 5u);
  const size_t d2 = 72 + ((files[0].size() + 7) / 8 * 8);
  const ffs2::File &d3 = v.Files[1], &d4 = v.Files[2];
  ASSERT_EQ(out.Problems.size(), 3u);
  EXPECT_EQ(out.Problems[0], "Test.fv offset " + Hex(d2 + 17) + ": file " + ffs2::GuidText(FileGuid(2)) +
                                 ": data checksum is wrong");
  EXPECT_EQ(out.Problems[1], "Test.fv offset " + Hex(d3.Sections[1].DataOffset + 1) + ": file " +
                                 ffs2::GuidText(FileGuid(3)) + " (D3): dependency expression: no END; not dispatched");
  EXPECT_EQ(out.Problems[2], "Test.fv offset " + Hex(d4.Offset) + ": file " + ffs2::GuidText(FileGuid(4)) +
                                 " (D4): no PE32 section; not dispatched");
  // D5 waits on D2, which was refused.
  ASSERT_EQ(out.NeverReady.size(), 1u);
  EXPECT_EQ(out.NeverReady[0].Name, "D5");
}

// The DXE architectural protocols, as the PI specification names them.
const std::vector<EFI_GUID> kArchitecturalProtocols = {
    EFI_GUID_VALUE(0x665E3FF6, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D),  // BDS
    EFI_GUID_VALUE(0x26BACCB1, 0x6F42, 0x11D4, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81),  // CPU
    EFI_GUID_VALUE(0x26BACCB2, 0x6F42, 0x11D4, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81),  // metronome
    EFI_GUID_VALUE(0x1DA97072, 0xBDDC, 0x4B30, 0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A),  // monotonic counter
    EFI_GUID_VALUE(0x27CFAC87, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D),  // real-time clock
    EFI_GUID_VALUE(0x27CFAC88, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D),  // reset
    EFI_GUID_VALUE(0xB7DFB4E1, 0x052F, 0x449F, 0x87, 0xBE, 0x98, 0x18, 0xFC, 0x91, 0xB7, 0x33),  // runtime
    EFI_GUID_VALUE(0xA46423E3, 0x4617, 0x49F1, 0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39),  // security
    EFI_GUID_VALUE(0x94AB2F58, 0x1438, 0x4EF1, 0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68),  // security2
    EFI_GUID_VALUE(0x26BACCB3, 0x6F42, 0x11D4, 0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81),  // timer
    EFI_GUID_VALUE(0x1E5668E2, 0x8481, 0x11D4, 0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81),  // variable
    EFI_GUID_VALUE(0x6441F818, 0x6362, 0x4E44, 0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53),  // variable write
    EFI_GUID_VALUE(0x5053697E, 0x2CBC, 0x4819, 0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54),  // capsule
    EFI_GUID_VALUE(0x665E3FF5, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D),  // watchdog timer
};

// A driver file without a DXE_DEPEX section waits for every architectural protocol: never ready
// on a platform that lacks one (and no fault of the volume), started once they are all there.
TEST(Dispatcher, DriverWithoutAnExpressionWaitsForTheArchitecturalProtocols) {
  const std::vector<uint8_t> noDepex = ffs2::BuildFile(
      FileGuid(1), EFI_FV_FILETYPE_DRIVER,
      {{EFI_SECTION_PE32, emu::ImageLoader::HostDriverImage()}, {EFI_SECTION_USER_INTERFACE, ffs2::Ucs2(u"D1")}});
  for (size_t missing : {size_t{0}, size_t{7}, size_t{13}, kArchitecturalProtocols.size()}) {
    SCOPED_TRACE(missing);
    DispatchRun run;
    run.Prepare({noDepex}, {{1, "", {}}});
    for (size_t i = 0; i < kArchitecturalProtocols.size(); ++i) {
      if (i == missing) continue;
      EFI_HANDLE h = nullptr;
      ASSERT_EQ(run.emu.InstallProtocolInterface(&h, &kArchitecturalProtocols[i], EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
    }
    run.dispatcher->Dispatch();
    const emu::DispatchOutcome out = run.dispatcher->Outcome();
    EXPECT_TRUE(out.Problems.empty());
    if (missing == kArchitecturalProtocols.size()) {
      EXPECT_EQ(run.started, (std::vector<uint8_t>{1}));
      ASSERT_EQ(out.Dispatched.size(), 1u);
      EXPECT_EQ(out.Dispatched[0].Depex, "no DXE_DEPEX section: every architectural protocol");
      continue;
    }
    EXPECT_TRUE(run.started.empty());
    ASSERT_EQ(out.NeverReady.size(), 1u);
    EXPECT_EQ(out.NeverReady[0].Name, "D1");
    EXPECT_EQ(out.NeverReady[0].Depex, "no DXE_DEPEX section: every architectural protocol");
    EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(kArchitecturalProtocols[missing]) + " is not installed");
  }
  // On the bare platform every one of them is named.
  DispatchRun bare;
  const emu::DispatchOutcome out = bare.Run({noDepex});
  ASSERT_EQ(out.NeverReady.size(), 1u);
  EXPECT_NE(out.NeverReady[0].Failing.find("EFI_BDS_ARCH_PROTOCOL is not installed; EFI_CPU_ARCH_PROTOCOL"),
            std::string::npos)
      << out.NeverReady[0].Failing;
  EXPECT_NE(out.NeverReady[0].Failing.find("EFI_WATCHDOG_TIMER_ARCH_PROTOCOL is not installed"), std::string::npos);
}

// Of the file types, drivers and combined PEIM/driver files are dispatched; the others are not.
TEST(Dispatcher, CombinedPeimDriverFilesAreDispatchedAsDrivers) {
  const std::vector<HostDriver> drivers = {{1, "TRUE END", {}}, {2, "TRUE END", {}}, {3, "TRUE END", {}}};
  std::vector<std::vector<uint8_t>> files = Files(drivers);
  const std::pair<size_t, EFI_FV_FILETYPE> types[] = {{0, EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
                                                      {2, EFI_FV_FILETYPE_APPLICATION}};
  for (const auto &[i, type] : types) {
    files[i][18] = type;
    files[i][16] = 0;
    const uint8_t state = files[i][23], dataSum = files[i][17];
    files[i][17] = files[i][23] = 0;
    files[i][16] = uint8_t(0x100 - ffs2::Sum8({files[i].data(), 24}));
    files[i][17] = dataSum;
    files[i][23] = state;
  }
  DispatchRun run;
  const emu::DispatchOutcome out = run.Run(files, drivers);
  EXPECT_EQ(run.started, (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(out.Problems.empty());
  EXPECT_TRUE(out.NeverReady.empty());
}

// Of two DXE_DEPEX sections the first is the file's expression.
TEST(Dispatcher, TheFirstExpressionSectionCounts) {
  for (const auto &[first, second, starts] : {std::tuple{"TRUE END", "FALSE END", true},
                                              std::tuple{"FALSE END", "TRUE END", false}}) {
    const std::vector<uint8_t> file = ffs2::BuildFile(FileGuid(1), EFI_FV_FILETYPE_DRIVER,
                                                      {{EFI_SECTION_PE32, emu::ImageLoader::HostDriverImage()},
                                                       {EFI_SECTION_DXE_DEPEX, Depex(first)},
                                                       {EFI_SECTION_DXE_DEPEX, Depex(second)}});
    DispatchRun run;
    const emu::DispatchOutcome out = run.Run({file}, {{1, "", {}}});
    EXPECT_EQ(run.started.size(), starts ? 1u : 0u) << first;
    EXPECT_EQ(out.NeverReady.size(), starts ? 0u : 1u) << first;
  }
}

// A driver that halts the platform or resets it ends the dispatch: nothing after it starts, not
// the files that go AFTER it, not the rest of that pass, nothing in a later one.
TEST(Dispatcher, HaltOrResetEndsTheDispatchForGood) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "halt");
    DispatchRun run;
    run.Prepare(Files({{1, "TRUE END", {}}, {2, "TRUE END", {}}, {3, "PUSH P5 END", {}}, {4, "AFTER F1 END", {}}}),
                {{2, "TRUE END", {}}, {3, "PUSH P5 END", {}}, {4, "AFTER F1 END", {}}});
    run.dispatcher->SetHostEntry(FileGuid(1), [&run, reset](EFI_HANDLE, EFI_SYSTEM_TABLE *system) {
      run.started.push_back(1);
      if (reset) system->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      emu::PlatformHalt("stop");
      return EFI_SUCCESS;
    });
    run.dispatcher->Load(*run.volume, "Test.fv");
    EXPECT_EQ(run.dispatcher->Dispatch(), 1u);
    EXPECT_TRUE(run.dispatcher->SoFar().Halted);
    EFI_HANDLE h = nullptr;
    const EFI_GUID p5 = ProtocolGuid(5);
    ASSERT_EQ(run.emu.InstallProtocolInterface(&h, &p5, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(run.dispatcher->Dispatch(), 0u);
    EXPECT_EQ(run.started, (std::vector<uint8_t>{1}));
    const emu::DispatchOutcome out = run.dispatcher->Outcome();
    ASSERT_EQ(out.Dispatched.size(), 1u);
    EXPECT_EQ(out.Dispatched[0].Result.Exit, reset ? emu::GuardExit::Reset : emu::GuardExit::Halt);
    std::vector<std::string> waiting;
    for (const emu::WaitingDriver &w : out.NeverReady) waiting.push_back(w.Name);
    EXPECT_EQ(waiting, (std::vector<std::string>{"D2", "D3", "D4"})) << "still waiting, none of them started";
  }
}

// A GUID of its own for each of many files.
EFI_GUID ChainGuid(uint32_t n) { return EFI_GUID_VALUE(n, 0xC4A1, 0x4E00, 0x80, 0, 0, 0, 0, 0, 0, 0x01); }

std::vector<uint8_t> OrderingDepex(uint8_t op, const EFI_GUID &target) {
  std::vector<uint8_t> bytes{op};
  const auto *g = reinterpret_cast<const uint8_t *>(&target);
  bytes.insert(bytes.end(), g, g + sizeof target);
  bytes.push_back(EFI_DEP_END);
  return bytes;
}

// 30,000 files in one chain: half go each BEFORE the one before them, half each AFTER, from one
// root. The files hold no image, so each start is a quick refused load, and the order of the
// starts is the chain's; the start that takes them all along needs no stack and no rescans.
TEST(Dispatcher, LongBeforeAndAfterChainsStartInOrderQuickly) {
  constexpr uint32_t kHalf = 15000;
  const std::vector<uint8_t> noImage{0};
  std::vector<std::vector<uint8_t>> files;
  auto file = [&](uint32_t n, std::vector<uint8_t> depex) {
    files.push_back(ffs2::BuildFile(ChainGuid(n), EFI_FV_FILETYPE_DRIVER,
                                    {{EFI_SECTION_PE32, noImage}, {EFI_SECTION_DXE_DEPEX, std::move(depex)}}));
  };
  // Numbers: the root 0, BEFORE ones 1..kHalf (n BEFORE n-1), AFTER ones kHalf+1.. (AFTER the one before).
  // The files lie in the volume last first, so no chain follows the volume order.
  for (uint32_t n = 2 * kHalf; n > kHalf; --n) file(n, OrderingDepex(EFI_DEP_AFTER, ChainGuid(n == kHalf + 1 ? 0 : n - 1)));
  for (uint32_t n = kHalf; n > 0; --n) file(n, OrderingDepex(EFI_DEP_BEFORE, ChainGuid(n - 1)));
  file(0, {EFI_DEP_TRUE, EFI_DEP_END});
  DispatchRun run;
  const auto start = std::chrono::steady_clock::now();
  run.volume = std::make_unique<emu::FirmwareVolumeImage>(run.emu, ffs2::BuildVolume(files));
  const uint64_t a = run.volume->Address();
  run.volume->Install(emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, a, a + run.volume->Size() - 1).Build());
  run.emu.Trace().SetEnabled(false);
  const emu::DispatchOutcome out = run.Dispatch({});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(out.Dispatched.size(), 2 * kHalf + 1);
  std::vector<uint32_t> order;
  for (uint32_t n = kHalf; n > 0; --n) order.push_back(n);
  for (uint32_t n = 0; n <= 2 * kHalf; n += n == 0 ? kHalf + 1 : 1) order.push_back(n);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(out.Dispatched[i].File.Data1, order[i]) << "start " << i;
    ASSERT_EQ(out.Dispatched[i].Result.Handle, nullptr);
  }
  EXPECT_TRUE(out.NeverReady.empty());
  EXPECT_TRUE(out.Problems.empty());
  EXPECT_LT(seconds, 60.0);
}

TEST(Dispatcher, MalformedVolumeDispatchesNothingAndSaysWhere) {
  std::vector<uint8_t> bytes = ffs2::BuildVolume(Files({{1, "TRUE END", {}}}));
  bytes[50] ^= 0xFF;
  DispatchRun run;
  run.volume = std::make_unique<emu::FirmwareVolumeImage>(run.emu, bytes);
  const emu::DispatchOutcome out = run.Dispatch({{1, "TRUE END", {}}});
  EXPECT_TRUE(run.started.empty());
  ASSERT_EQ(out.Problems.size(), 1u);
  EXPECT_EQ(out.Problems[0], "Test.fv offset 0x32: volume header checksum is wrong");
}

// The OEM fields AcpiTableDxe writes into its root tables.
void SetAcpiPcds(emu::PcdDatabase &pcd) {
  pcd.SetPtr(347, std::string("OEMID "));
  pcd.Set64(163, 0x2054414C50554D45ULL);
  pcd.Set32(291, 1);
  pcd.Set32(341, 0x43554D45);
}

// The two landed drivers from a volume, in both file orders: ImageSecurityDxe needs nothing,
// AcpiTableDxe the PCD protocol.
std::vector<std::vector<uint8_t>> RealFiles(bool acpiFirst) {
  std::vector<std::vector<uint8_t>> files = {FirmwareFile("ImageSecurityDxe", "image-security/ImageSecurityDxe.efi"),
                                             FirmwareFile("AcpiTableDxe", "acpi-table/AcpiTableDxe.efi")};
  if (acpiFirst) std::swap(files[0], files[1]);
  return files;
}

constexpr EFI_GUID kTrusted = EFI_GUID_VALUE(0x5C60F367, 0xA505, 0x419A, 0x85, 0x9E, 0x2A, 0x43, 0x10, 0x1E, 0x8C, 0x39);

// The real drivers from a volume with the PCDs set, after a trusted parent volume; the HOBs say the
// driver volume was taken from that parent when `trusted`. The dispatcher is loaded, nothing started.
void PrepareRealDrivers(DispatchRun &run, emu::PcdDatabase &pcd, emu::FirmwareVolumes &parents,
                        const std::vector<std::vector<uint8_t>> &files, bool trusted) {
  SetAcpiPcds(pcd);
  EXPECT_EQ(pcd.Install(), EFI_SUCCESS);
  run.volume = std::make_unique<emu::FirmwareVolumeImage>(run.emu, ffs2::BuildVolume(files));
  const uint64_t a = run.volume->Address();
  emu::HobBuilder hobs;
  hobs.AddRaw(emu::BuildFirmwareRegionHob({{kTrusted, 0xFF900000, 0x400000, REGION_ATTRIBUTE_TRUSTED}}));
  if (trusted) hobs.AddFv2(a, run.volume->Size(), kTrusted, FileGuid(99));
  run.emu.InstallHobList(hobs);
  emu::FirmwareVolumeSpec parent;
  parent.DevicePath = emu::DevicePathBuilder().Fv(kTrusted).Build();
  parents.Install(parent);
  run.volume->Install(emu::DevicePathBuilder().MemoryMapped(EfiMemoryMappedIO, a, a + run.volume->Size() - 1).Build());
  run.Load({});
}

emu::DispatchOutcome RunRealDrivers(DispatchRun &run, bool acpiFirst, bool trusted) {
  emu::PcdDatabase pcd(run.emu);
  emu::FirmwareVolumes parents(run.emu);
  PrepareRealDrivers(run, pcd, parents, RealFiles(acpiFirst), trusted);
  run.dispatcher->Dispatch();
  return run.dispatcher->Outcome();
}

TEST(Dispatcher, RealDriversStartInEitherFileOrder) {
  for (bool acpiFirst : {false, true}) {
    DispatchRun run;
    const emu::DispatchOutcome out = RunRealDrivers(run, acpiFirst, true);
    ASSERT_EQ(out.Dispatched.size(), 2u) << acpiFirst;
    EXPECT_EQ(out.Dispatched[0].Name, acpiFirst ? "AcpiTableDxe" : "ImageSecurityDxe");
    for (const emu::DispatchedDriver &d : out.Dispatched) EXPECT_EQ(d.Result.Status, EFI_SUCCESS) << d.Name;
    VOID *i = nullptr;
    EXPECT_EQ(run.emu.LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &i), EFI_SUCCESS);
    const EFI_GUID acpi = EFI_ACPI_TABLE_PROTOCOL_GUID;
    EXPECT_EQ(run.emu.LocateProtocol(&acpi, nullptr, &i), EFI_SUCCESS);
  }
}

TEST(Dispatcher, AcpiTableDxeWaitsForPcd) {
  DispatchRun run;
  const emu::DispatchOutcome out = run.Run(RealFiles(true));
  ASSERT_EQ(out.Dispatched.size(), 1u);
  EXPECT_EQ(out.Dispatched[0].Name, "ImageSecurityDxe");
  ASSERT_EQ(out.NeverReady.size(), 1u);
  EXPECT_EQ(out.NeverReady[0].Name, "AcpiTableDxe");
  const EFI_GUID pcd = PCD_PROTOCOL_GUID;
  EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(pcd) + " is not installed");
}

// ImageSecurityDxe judges the drivers dispatched after it: from a volume it cannot trust,
// AcpiTableDxe is deferred before End of DXE; from one the HOBs say was taken from a trusted
// volume, it loads.
TEST(Dispatcher, ImageSecurityDxeJudgesTheLaterDrivers) {
  for (bool trusted : {false, true}) {
    DispatchRun run;
    const emu::DispatchOutcome out = RunRealDrivers(run, false, trusted);
    ASSERT_EQ(out.Dispatched.size(), 2u);
    EXPECT_EQ(out.Dispatched[0].Result.Status, EFI_SUCCESS);
    EXPECT_EQ(out.Dispatched[1].Name, "AcpiTableDxe");
    EXPECT_EQ(out.Dispatched[1].Result.Status, trusted ? EFI_SUCCESS : EFI_ACCESS_DENIED) << trusted;
    EXPECT_EQ(out.Dispatched[1].Result.Handle != nullptr, trusted);
  }
}

}  // namespace

namespace {

// StorageHealthDxe needs both HII protocols before its entry: the database to register its strings,
// the string protocol kept for its warnings.
TEST(Dispatcher, StorageHealthDxeWaitsForTheHiiStringProtocol) {
  for (bool withStrings : {false, true}) {
    DispatchRun run;
    emu::HiiDatabaseComponent hii(run.emu);
    ASSERT_EQ(hii.Install(withStrings), EFI_SUCCESS);
    const emu::DispatchOutcome out =
        run.Run({FirmwareFile("StorageHealthDxe", "storage-health/StorageHealthDxe.efi")});
    ASSERT_EQ(out.Dispatched.size(), withStrings ? 1u : 0u);
    if (withStrings) {
      EXPECT_EQ(out.Dispatched[0].Result.Status, EFI_SUCCESS);
      continue;
    }
    ASSERT_EQ(out.NeverReady.size(), 1u);
    EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(gEfiHiiStringProtocolGuid) + " is not installed");
  }
}

TEST(Dispatcher, StorageHealthDxeWaitsForTheHiiDatabase) {
  DispatchRun run;
  const emu::DispatchOutcome out = run.Run({FirmwareFile("StorageHealthDxe", "storage-health/StorageHealthDxe.efi")});
  EXPECT_TRUE(out.Dispatched.empty());
  ASSERT_EQ(out.NeverReady.size(), 1u);
  EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(gEfiHiiDatabaseProtocolGuid) + " is not installed; " +
                                           emu::GuidName(gEfiHiiStringProtocolGuid) + " is not installed");
}

}  // namespace

namespace {

// The five drivers of DxeDrivers.fv, in every order of their files, on a platform with the PCD
// and HII protocols: all but ThunderboltPlatformDxe start in the first pass; it waits for its
// policy block and starts in the pass after the block appears (and, without its HOB here, ends
// with EFI_NOT_FOUND, which says its entry ran).
TEST(Dispatcher, AllFiveDriversInEveryFileOrderTheThunderboltOneOnceItsPolicyBlockIsThere) {
  const std::vector<std::pair<std::string, std::string>> images = {
      {"ImageSecurityDxe", "image-security/ImageSecurityDxe.efi"},
      {"AcpiTableDxe", "acpi-table/AcpiTableDxe.efi"},
      {"StorageHealthDxe", "storage-health/StorageHealthDxe.efi"},
      {"ThunderboltPlatformDxe", "thunderbolt/ThunderboltPlatformDxe.efi"},
      {"NvmeFeatureDxe", "nvme-feature/NvmeFeatureDxe.efi"}};
  std::vector<std::vector<uint8_t>> all;
  for (const auto &[name, image] : images) {
    all.push_back(FirmwareFile(name, image));
    ASSERT_GT(all.back().size(), 1000u) << name << " is built and in the driver list";
  }
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  size_t runs = 0;
  do {
    SCOPED_TRACE("run " + std::to_string(runs));
    std::vector<std::vector<uint8_t>> files;
    for (size_t i : order) files.push_back(all[i]);
    DispatchRun run;
    emu::PcdDatabase pcd(run.emu);
    emu::FirmwareVolumes parents(run.emu);
    emu::HiiDatabaseComponent hii(run.emu);
    ASSERT_EQ(hii.Install(true), EFI_SUCCESS);
    PrepareRealDrivers(run, pcd, parents, files, true);
    ++runs;

    EXPECT_EQ(run.dispatcher->Dispatch(), 4u);
    emu::DispatchOutcome out = run.dispatcher->Outcome();
    for (const emu::DispatchedDriver &d : out.Dispatched) EXPECT_EQ(d.Result.Status, EFI_SUCCESS) << d.Name;
    ASSERT_EQ(out.NeverReady.size(), 1u);
    EXPECT_EQ(out.NeverReady[0].Name, "ThunderboltPlatformDxe");
    EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(gThunderboltPolicyProtocolGuid) + " is not installed");

    emu::ThunderboltPolicyBlock policy(run.emu);
    ASSERT_EQ(policy.Install(), EFI_SUCCESS);
    EXPECT_EQ(run.dispatcher->Dispatch(), 1u);
    out = run.dispatcher->Outcome();
    ASSERT_EQ(out.Dispatched.size(), 5u);
    EXPECT_EQ(out.Dispatched[4].Name, "ThunderboltPlatformDxe");
    EXPECT_EQ(out.Dispatched[4].Pass, 2u);
    EXPECT_EQ(out.Dispatched[4].Result.Status, EFI_NOT_FOUND);
    EXPECT_TRUE(out.NeverReady.empty());
    EXPECT_TRUE(out.Problems.empty());
    if (HasFatalFailure()) return;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(runs, 120u);
}

// ThunderboltPlatformDxe needs the PCD protocol too (its NVS area takes a byte from it), and
// NvmeFeatureDxe nothing at all: on a bare platform only the latter starts.
TEST(Dispatcher, ThunderboltPlatformDxeWaitsForPolicyAndPcdNvmeFeatureDxeForNothing) {
  DispatchRun run;
  emu::ThunderboltPolicyBlock policy(run.emu);
  ASSERT_EQ(policy.Install(), EFI_SUCCESS);
  const emu::DispatchOutcome out =
      run.Run({FirmwareFile("ThunderboltPlatformDxe", "thunderbolt/ThunderboltPlatformDxe.efi"),
               FirmwareFile("NvmeFeatureDxe", "nvme-feature/NvmeFeatureDxe.efi")});
  ASSERT_EQ(out.Dispatched.size(), 1u);
  EXPECT_EQ(out.Dispatched[0].Name, "NvmeFeatureDxe");
  EXPECT_EQ(out.Dispatched[0].Result.Status, EFI_SUCCESS);
  ASSERT_EQ(out.NeverReady.size(), 1u);
  const EFI_GUID pcd = PCD_PROTOCOL_GUID;
  EXPECT_EQ(out.NeverReady[0].Failing, emu::GuidName(pcd) + " is not installed");
}

}  // namespace
