// The loader on the real firmware-flavour KitTestImage.drv: mapping, relocation, its HII resource,
// its hardware accesses trapped onto a device model, the halt, refused malformed images and the
// security architecture protocol's say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "IndustryStandard/PeImage.h"
#include "Protocol/HiiPackageList.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"
#include "emulator/bus/Bus.h"
#include "emulator/components/boot-manager/BootManager.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"
#include "emulator/loader/Trap.h"
#include "tests/fixtures/firmware/KitTestImage.h"

namespace {

namespace kti = KitTestImage;

std::vector<uint8_t> ReadKitTestImage() {
  std::ifstream in(DXE_FIRMWARE_DIR "/tests/fixtures/firmware/KitTestImage.drv", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The image's test device: a command starts an operation that stays busy for a number of status
// reads; port 0x510 answers a fixed value.
struct TestDevice {
  // The callbacks below capture this, so the device has to stay where it was constructed; a copy
  // would leave them updating the original's counters.
  explicit TestDevice(emu::Bus &bus)
      : pci(bus.Pci().Attach({kti::kBus, kti::kDevice, kti::kFunction}, 0x1234, 0x5678)) {
    // Writing the start bit arms the countdown. busyReads is read at the time of the write, so a
    // test can change it after construction and still affect the next start.
    pci.Hook(kti::kRegCommand, 4, nullptr, [this](emu::PciDevice &, uint32_t, uint32_t, uint32_t v) {
      if (v & kti::kCommandStart) busyReadsLeft = busyReads;
    });
    pci.Hook(
        kti::kRegStatus, 4,
        [this](emu::PciDevice &, uint32_t, uint32_t) {
          // The read that finds the device ready is counted too: with busyReads at 3, three reads
          // answer busy and the fourth answers 0, which makes statusReads 4.
          ++statusReads;
          if (busyReadsLeft == 0) return 0u;
          // Holding the countdown still keeps an armed device busy for good, which drives the
          // image's poll loop into its timeout.
          if (!neverReady) --busyReadsLeft;
          return uint32_t(kti::kStatusBusy);
        },
        nullptr);
    bus.AddPorts(
        "test-input", kti::kInputPort, 4, [](uint64_t, uint32_t) { return 0xC0FFEE42u; }, nullptr);
  }
  emu::PciDevice &pci;
  unsigned busyReads = 3;
  unsigned busyReadsLeft = 0;
  bool neverReady = false;
  unsigned statusReads = 0;
};

class KitTestImageRun : public ::testing::Test {
 public:
  // These members are public because the setup callbacks in DriverThatFailsIsUnloaded reach them
  // through a plain KitTestImageRun reference, which protected access would not allow. Their order
  // matters as well: device_ is built on bus_ and loader_ on emu_, so each must follow the object
  // it refers to.
  std::vector<uint8_t> file_ = ReadKitTestImage();
  emu::Emulator emu_;
  emu::Bus bus_;
  TestDevice device_{bus_};
  emu::ImageLoader loader_{emu_};

  void SetUp() override { ASSERT_FALSE(file_.empty()) << "KitTestImage.drv not built in " DXE_FIRMWARE_DIR; }

  // Keeps the values written to the POST port, in the order the bus lists them, so a test can tell
  // how far the image got. An empty result is taken to mean that the image's code did not run.
  std::vector<uint32_t> PostCodes() const {
    std::vector<uint32_t> codes;
    for (const auto &a : bus_.PortWrites())
      if (a.address == kti::kPostPort) codes.push_back(a.value);
    return codes;
  }
  size_t ImageCodeAllocations() const {
    size_t n = 0;
    // Adds one for each allocation of the code type, whatever its size. Tests compare the result
    // with 0 to show that a refused or unloaded image left no code pages behind.
    for (const auto &a : emu_.Allocations()) n += a.Type == EfiBootServicesCode;
    return n;
  }
};

TEST_F(KitTestImageRun, RunsAgainstTheDeviceModel) {
  const emu::StartResult r = loader_.LoadAndStart(file_, "KitTestImage");
  EXPECT_EQ(r.Status, EFI_SUCCESS) << emu::StatusName(r.Status);
  EXPECT_EQ(r.Exit, emu::GuardExit::Returned);
  // The poll loop read the status until the model cleared busy after three reads.
  EXPECT_EQ(device_.statusReads, 4u);
  // Every step ran through the pointer table, with every access width.
  EXPECT_EQ(device_.pci.Get(kti::kRegSteps, 4), kti::kAllSteps);
  EXPECT_EQ(device_.pci.Get(kti::kRegWord, 2), kti::kWordValue);
  EXPECT_EQ(device_.pci.Get(kti::kRegByte, 1), kti::kByteValue);
  EXPECT_EQ(device_.pci.Get(kti::kRegPortEcho, 4), 0xC0FFEE42u);  // the port read came back
  EXPECT_EQ(PostCodes(),
            (std::vector<uint32_t>{kti::kPostEntry, kti::kPostPolled, kti::kPostPortRead, kti::kPostDone}));
  EXPECT_EQ(emu_.Trace().Count(emu::kind::PortWrite, "POST code"), 4u);
  EXPECT_TRUE(emu_.Trace().Contains(emu::kind::Image, "KitTestImage returned EFI_SUCCESS"));
  EXPECT_TRUE(bus_.Unclaimed().empty());
}

TEST_F(KitTestImageRun, AppliesDir64RelocationsForTheLoadAddress) {
  EFI_HANDLE handle = nullptr;
  // The image is loaded but not started yet, so its memory still holds what the loader wrote when
  // the slots are compared below.
  ASSERT_EQ(loader_.LoadImage(FALSE, loader_.CoreImageHandle(), nullptr, file_.data(), file_.size(), &handle),
            EFI_SUCCESS);
  const emu::LoadedImageRecord *image = loader_.Find(handle);
  ASSERT_NE(image, nullptr);
  EXPECT_LT(image->Base + image->Info.SizeOfImage(), 0x80000000ULL);  // below 2 GiB
  EXPECT_EQ(image->Base % EFI_PAGE_SIZE, 0u);
  // At the preferred base the relocation delta is 0, and the slot comparison would pass even if
  // the loader had applied nothing.
  ASSERT_NE(image->Base, image->Info.PreferredBase());  // the slots really had to move

  // Walk the file's relocation blocks and compare every DIR64 slot with the file's value.
  const auto &dir = image->Info.Dir(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  ASSERT_GT(dir.Size, 0u);
  const auto *mem = reinterpret_cast<const uint8_t *>(image->Base);
  size_t dir64 = 0;
  // Here at is an address relative to the image base, not a file offset. Blocks follow one another
  // without gaps, each giving its own size, so the walk advances by SizeOfBlock.
  for (uint32_t at = dir.VirtualAddress; at < dir.VirtualAddress + dir.Size;) {
    EFI_IMAGE_BASE_RELOCATION block;
    std::memcpy(&block, mem + at, sizeof block);
    // SizeOfBlock includes the 8-byte block header, and entries are 2 bytes each: a block of 16
    // bytes holds (16 - 8) / 2 = 4 entries.
    for (uint32_t i = 0; i < (block.SizeOfBlock - 8) / 2; ++i) {
      uint16_t entry;
      std::memcpy(&entry, mem + at + 8 + 2 * i, 2);
      // The top four bits are the type and the low twelve the offset within the block's page.
      // Entry 0xA010 in a block for 0x2000 is type 10, DIR64, at 0x2010. Other types, such as the
      // padding entries that align a block, are skipped.
      if (entry >> 12 != EFI_IMAGE_REL_BASED_DIR64) continue;
      const uint32_t rva = block.VirtualAddress + (entry & 0xFFF);
      uint64_t loaded, original;
      std::memcpy(&loaded, mem + rva, 8);
      // The file offset of the slot: through the section that holds it.
      for (const auto &s : image->Info.sections)
        if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
          std::memcpy(&original, file_.data() + s.PointerToRawData + (rva - s.VirtualAddress), 8);
      // The slot must have moved by the distance between the two bases. With a preferred base of
      // 0x10000 and a load at 0x50000, a file value of 0x11234 becomes 0x51234. The arithmetic is
      // unsigned and wraps, so it also holds when the image loads below its preferred base.
      EXPECT_EQ(loaded, original - image->Info.PreferredBase() + image->Base) << "slot at " << rva;
      ++dir64;
    }
    at += block.SizeOfBlock;
  }
  // The count guards the loop itself: without it, a walk that found no DIR64 entry would pass with
  // nothing compared.
  EXPECT_EQ(dir64, 3u);  // the image's three-entry step table
  // And the image's own check of its table agrees (EFI_LOAD_ERROR otherwise).
  EXPECT_EQ(loader_.StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(KitTestImageRun, PublishesTheHiiResourceAndLoadedImageProtocol) {
  static const uint8_t kPath[] = {
      0x04, 0x06, 0x14, 0x00, 1,  2,  3,  4,  5,    6,    7,    8,
      9,    10,   11,   12,   13, 14, 15, 16, 0x7F, 0xFF, 0x04, 0x00};  // FvFile(...) and the end node
  EFI_HANDLE handle = nullptr;
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(kPath));
  ASSERT_EQ(loader_.LoadImage(FALSE, loader_.CoreImageHandle(), path, file_.data(), file_.size(), &handle),
            EFI_SUCCESS);
  const emu::LoadedImageRecord *image = loader_.Find(handle);
  ASSERT_NE(image, nullptr);
  // The first three GUID fields are little-endian in the path, so the bytes 1, 2, 3, 4 print as
  // 04030201, while the last eight bytes print in the order they are stored.
  EXPECT_EQ(image->Name, "FvFile(04030201-0605-0807-090A-0B0C0D0E0F10)");  // named after its file node

  VOID *hii = nullptr;
  ASSERT_EQ(emu_.HandleProtocol(handle, &gEfiHiiPackageListProtocolGuid, &hii), EFI_SUCCESS);
  const auto addr = reinterpret_cast<uint64_t>(hii);
  // The interface must point into the mapped image, at or after the resource directory and before
  // the image's end, rather than at a separate copy of the package list.
  EXPECT_GE(addr, image->Base + image->Info.Dir(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress);
  EXPECT_LT(addr, image->Base + image->Info.SizeOfImage());
  const EFI_GUID own = EFI_GUID_VALUE(0x4B1E5D2A, 0x7C3F, 0x4E19, 0x9A, 0x6B, 0x2D, 0x8C, 0x0F, 0x7E, 0x1A, 0x53);
  const auto *list = static_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(hii);
  EXPECT_TRUE(emu::GuidEqual(list->PackageListGuid, own));
  EXPECT_EQ(list->PackageLength, kti::kPackageListLength);
  EXPECT_EQ(image->Hii.size(), kti::kPackageListLength);

  VOID *li = nullptr;
  ASSERT_EQ(emu_.HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &li), EFI_SUCCESS);
  const auto &loaded = *static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(li);
  EXPECT_EQ(loaded.Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(loaded.ParentHandle, loader_.CoreImageHandle());
  EXPECT_EQ(loaded.SystemTable, emu_.SystemTable());
  EXPECT_EQ(reinterpret_cast<uint64_t>(loaded.ImageBase), image->Base);
  EXPECT_EQ(loaded.ImageSize, image->Info.SizeOfImage());
  EXPECT_EQ(loaded.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded.ImageDataType, EfiBootServicesData);
  EXPECT_EQ(loaded.DeviceHandle, nullptr);  // no handle carries the FvFile path: all of it is FilePath
  ASSERT_NE(loaded.FilePath, nullptr);
  // The contents are compared, not the pointers, so this check holds whether the protocol carries
  // the caller's path or a copy of it.
  EXPECT_EQ(std::memcmp(loaded.FilePath, kPath, sizeof kPath), 0);
  // The image pages are code, charged to the platform rather than to whoever asked for the load.
  const auto pages = emu_.FindAllocation(image->Base);
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(pages->Type, EfiBootServicesCode);

  // Unloading a loaded-but-unstarted image takes everything away again.
  ASSERT_EQ(loader_.UnloadImage(handle), EFI_SUCCESS);
  EXPECT_FALSE(emu_.IsHandle(handle));
  EXPECT_EQ(ImageCodeAllocations(), 0u);
  // addr was the package list's address while the image was mapped. It is only looked up as a
  // number here, since the memory behind it has been given back.
  EXPECT_FALSE(emu::trap::InsideImage(addr));
}

TEST_F(KitTestImageRun, DeadLoopHaltsThePlatform) {
  // The mode has to be in the device's register before the start, because the image takes its
  // branch from there during its one run.
  device_.pci.Set(kti::kRegMode, 1, kti::kModeHalt);
  const emu::StartResult r = loader_.LoadAndStart(file_, "KitTestImage");
  EXPECT_EQ(r.Exit, emu::GuardExit::Halt);
  // The entry point produced no status of its own, so the result carries EFI_ABORTED, and Exit is
  // what tells a halt from a driver that returned that value.
  EXPECT_EQ(r.Status, EFI_ABORTED);
  EXPECT_EQ(PostCodes().back(), kti::kPostHalting);
  EXPECT_TRUE(emu_.Trace().Contains(emu::kind::Halt, "hlt in KitTestImage at +0x"));
  EXPECT_TRUE(emu_.Trace().Contains(emu::kind::Image, "KitTestImage halted"));
  EXPECT_EQ(emu_.HaltCount(), 1u);
  EXPECT_NE(loader_.Find(r.Handle), nullptr);  // a halted platform keeps the image for inspection
}

TEST_F(KitTestImageRun, ExitEndsTheEntryWithItsStatus) {
  device_.pci.Set(kti::kRegMode, 1, kti::kModeExit);
  const emu::StartResult r = loader_.LoadAndStart(file_, "KitTestImage");
  EXPECT_EQ(r.Exit, emu::GuardExit::ImageExit);
  EXPECT_EQ(r.Status, EFI_WARN_STALE_DATA);
  // Ties the fixture's own constant to the UEFI status, so that a change to either one shows up
  // here.
  EXPECT_EQ(kti::kExitStatus, EFI_WARN_STALE_DATA);
  EXPECT_EQ(PostCodes().back(), kti::kPostExiting);
  EXPECT_NE(loader_.Find(r.Handle), nullptr);  // a warning is no failure: the driver stays
  EXPECT_EQ(emu_.HaltCount(), 0u);
}

// An image that leaves through Exit with a reason: the data reaches StartImage's caller.
EFI_STATUS ExitWithReason(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  // The array's size counts the terminator: nine characters and a null make 10 * 2 = 20 bytes, the
  // size passed to Exit and expected back by the caller.
  static const char16_t reason[] = u"no medium";
  VOID *data = nullptr;
  // UEFI wants exit data in pool memory because its receiver releases it with FreePool; the static
  // array itself could not be handed over. A failed allocation returns EFI_ABORTED, which the
  // tests can tell from the expected EFI_NO_MEDIA.
  if (st->BootServices->AllocatePool(EfiBootServicesData, sizeof reason, &data) != EFI_SUCCESS) return EFI_ABORTED;
  std::memcpy(data, reason, sizeof reason);
  return st->BootServices->Exit(image, EFI_NO_MEDIA, sizeof reason, static_cast<CHAR16 *>(data));
}

TEST_F(KitTestImageRun, ExitDataReachesTheCallerOfStartImage) {
  // The starting values differ from the expected results, so a loader that left either output
  // untouched would be noticed.
  UINTN size = 99;
  CHAR16 *data = nullptr;
  const emu::StartResult r = loader_.LoadAndStartHost(emu::ImageLoader::HostDriverImage(), "Leaver", ExitWithReason,
                                                      nullptr, {}, &size, &data);
  EXPECT_EQ(r.Status, EFI_NO_MEDIA);
  EXPECT_EQ(r.Exit, emu::GuardExit::ImageExit);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, sizeof u"no medium");
  // The string is built up to its null character, so this also depends on the terminator having
  // come through with the data.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(data)), u"no medium");
  EXPECT_TRUE(emu_.FindAllocation(data).has_value());
  EXPECT_EQ(emu_.FreePool(data), EFI_SUCCESS);  // the caller's to free
}

TEST_F(KitTestImageRun, ExitDataNobodyAskedForIsFreed) {
  // Taken before the load, so the later comparison covers the image's pages, the loader's own
  // allocations and the exit data together. It can balance because EFI_NO_MEDIA is an error and
  // the driver is unloaded.
  const uint64_t before = emu_.Allocations().size();
  const emu::StartResult r = loader_.LoadAndStartHost(emu::ImageLoader::HostDriverImage(), "Leaver", ExitWithReason);
  EXPECT_EQ(r.Status, EFI_NO_MEDIA);
  EXPECT_EQ(emu_.Allocations().size(), before);  // the failed driver is gone, and so is its exit data
}

TEST_F(KitTestImageRun, DriverThatFailsIsUnloaded) {
  struct Case {
    const char *name;
    std::function<void(KitTestImageRun &)> setup;
    EFI_STATUS status;
  } cases[] = {
      {"device stays busy", [](KitTestImageRun &t) { t.device_.neverReady = true; }, EFI_TIMEOUT},
      {"no device",
       [](KitTestImageRun &t) {
         // This case has to stay last: the device is not attached again, and a later case would
         // find none. The neverReady flag left over from the first case no longer matters by then.
         t.bus_.Pci().Detach({kti::kBus, kti::kDevice, kti::kFunction});
       },
       EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    c.setup(*this);
    const emu::StartResult r = loader_.LoadAndStart(file_, "KitTestImage");
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Exit, emu::GuardExit::Returned) << c.name;
    EXPECT_EQ(loader_.Find(r.Handle), nullptr) << c.name;
    EXPECT_FALSE(emu_.IsHandle(r.Handle)) << c.name;
    EXPECT_EQ(ImageCodeAllocations(), 0u) << c.name;
  }
  // The total over both cases: the first polls up to the limit, and the second adds no reads
  // because its device is gone.
  EXPECT_EQ(device_.statusReads, kti::kPollLimit);
}

// Mutations of the real file, each refused before anything of it runs.
struct Mutation {
  const char *name;
  // Edits a fresh copy of the file in place, and may also shorten it, as the truncation cases do.
  std::function<void(std::vector<uint8_t> &)> apply;
  const char *reason;  // part of the loader's LastError
};

// The DOS header keeps the file offset of the PE signature at 0x3C. The other helpers start from
// this value, so they need a file whose headers are still intact.
uint32_t PeOffset(const std::vector<uint8_t> &f) {
  uint32_t v;
  std::memcpy(&v, f.data() + 0x3C, 4);
  return v;
}
// Skips the 4-byte PE signature and the 20-byte file header.
size_t OptionalOffset(const std::vector<uint8_t> &f) { return PeOffset(f) + 24; }
size_t SectionOffset(const std::vector<uint8_t> &f, const char *name) {
  uint16_t count, optSize;
  std::memcpy(&count, f.data() + PeOffset(f) + 6, 2);
  std::memcpy(&optSize, f.data() + PeOffset(f) + 20, 2);
  // The section table follows the optional header, whose size comes from the file header, and each
  // entry takes 40 bytes. With the PE header at 0x80 and an optional header of 0xF0 bytes, the
  // entries start at 0x80 + 24 + 0xF0 = 0x188, then 0x1B0. The comparison stops at 8 characters
  // because a name that fills its field has no terminator.
  for (size_t i = 0, at = OptionalOffset(f) + optSize; i < count; ++i, at += 40)
    if (std::strncmp(reinterpret_cast<const char *>(f.data() + at), name, 8) == 0) return at;
  // Records a failure without stopping the test, since this helper has to return a value; the 0 is
  // not a usable header offset.
  ADD_FAILURE() << "no section " << name;
  return 0;
}
uint32_t Get32(const std::vector<uint8_t> &f, size_t at) {
  uint32_t v;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}
// T decides how many bytes are overwritten. Callers name it, because a plain literal would be an
// int and a 2-byte field would spill into its neighbour.
template <typename T>
void Put(std::vector<uint8_t> &f, size_t at, T v) {
  std::memcpy(f.data() + at, &v, sizeof v);
}
// File offset of the first relocation block (the .reloc section's raw data).
size_t RelocData(const std::vector<uint8_t> &f) { return Get32(f, SectionOffset(f, ".reloc") + 20); }
// Relative to the optional header, so callers add OptionalOffset. Each directory entry is an
// address and a size of 4 bytes each, which puts entry 5 at 40 bytes past the start of the array.
size_t Directory(size_t index) { return offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) + 8 * index; }

TEST_F(KitTestImageRun, RefusesImagesForAnotherMachineAsUnsupported) {
  const size_t handlesBefore = emu_.Handles().size();
  for (const uint16_t machine : {uint16_t{0x14C}, uint16_t{0xAA64}, uint16_t{0x5064}}) {
    auto other = file_;
    // The machine field comes first in the file header, right after the 4-byte signature. The rest
    // of the file stays valid, so the refusal can only come from this value.
    Put<uint16_t>(other, PeOffset(other) + 4, machine);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(loader_.LoadImage(FALSE, loader_.CoreImageHandle(), nullptr, other.data(), other.size(), &handle),
              EFI_UNSUPPORTED)
        << machine;
    EXPECT_NE(loader_.LastError().find("is not x64"), std::string::npos) << loader_.LastError();
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(emu_.Handles().size(), handlesBefore);
  EXPECT_EQ(ImageCodeAllocations(), 0u);
  EXPECT_EQ(device_.statusReads, 0u);
}

TEST_F(KitTestImageRun, RefusesMalformedImagesWithLoadError) {
  // One change per case, with the text expected in LastError, because the status is the same for
  // all of them and would not show which check refused the image.
  const Mutation mutations[] = {
      {"no DOS magic", [](auto &f) { f[0] = 'X'; }, "no DOS header"},
      {"truncated in the PE header", [](auto &f) { f.resize(PeOffset(f) + 10); }, "file header truncated"},
      {"truncated in the section table", [](auto &f) { f.resize(SectionOffset(f, ".text") + 20); }, "section table"},
      {"PE32 magic", [](auto &f) { Put<uint16_t>(f, OptionalOffset(f), 0x10B); }, "not PE32+"},
      {"section past the file", [](auto &f) { Put<uint32_t>(f, SectionOffset(f, ".text") + 20, f.size() - 0x10); },
       ".text lies past the end of the file"},
      {"file cut inside a section", [](auto &f) { f.resize(RelocData(f) + 4); },
       ".reloc lies past the end of the file"},
      {"SizeOfImage too small for a section",
       [](auto &f) {
         // The section headers are left alone, so the sections now reach past the size the image
         // claims for itself.
         Put<uint32_t>(f, OptionalOffset(f) + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage), 0x3000);
       },
       "does not fit in SizeOfImage"},
      {"relocation block past the image", [](auto &f) { Put<uint32_t>(f, RelocData(f), 0x7FFFF000); },
       "relocation target outside the image"},
      {"relocation target straddling the image end",
       [](auto &f) {
         const uint32_t sizeOfImage = Get32(f, OptionalOffset(f) + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage));
         // The block's page is still inside the image, and so is the target's first byte. With a
         // SizeOfImage of 0x6000 the page is 0x5000 and the target 0x5FFC; an 8-byte slot there
         // would end at 0x6004, so a check of the start address alone would let it through.
         Put<uint32_t>(f, RelocData(f), sizeOfImage - 0x1000);
         Put<uint16_t>(f, RelocData(f) + 8, 0xAFFC);  // DIR64 at the last 4 bytes
       },
       "relocation target outside the image"},
      {"unknown relocation type (HIGHLOW)", [](auto &f) { Put<uint16_t>(f, RelocData(f) + 8, 0x3000); },
       "unknown relocation type 3"},
      {"relocation block size beyond the directory", [](auto &f) { Put<uint32_t>(f, RelocData(f) + 4, 0x1000); },
       "relocation block size invalid"},
      {"relocation directory outside the image",
       [](auto &f) { Put<uint32_t>(f, OptionalOffset(f) + Directory(5), 0x00FFF000); }, "data directory 5"},
      {"resource data outside the image",
       // The data entry's RVA lies 16 bytes before the data, at the end of the tree.
       [](auto &f) {
         // Finds the data entry by its contents: an address followed by the known package list
         // length. The address range keeps other matching words from being changed. If nothing
         // matched, the file would stay valid, load successfully and fail the test.
         const size_t rsrc = Get32(f, SectionOffset(f, ".rsrc") + 20);
         for (size_t at = rsrc; at + 16 <= rsrc + 0x78; at += 4)
           if (Get32(f, at + 4) == kti::kPackageListLength && Get32(f, at) > 0x4000 && Get32(f, at) < 0x5000)
             Put<uint32_t>(f, at, 0x00FFF000);
       },
       "resource data outside the image"},
      {"entry point outside the image",
       [](auto &f) {
         Put<uint32_t>(f, OptionalOffset(f) + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint), 0x100000);
       },
       "entry point outside the image"},
  };
  const size_t handlesBefore = emu_.Handles().size();
  for (const Mutation &m : mutations) {
    // Starting from the unmodified file keeps one mutation from hiding the next.
    auto bad = file_;
    m.apply(bad);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(loader_.LoadImage(FALSE, loader_.CoreImageHandle(), nullptr, bad.data(), bad.size(), &handle),
              EFI_LOAD_ERROR)
        << m.name;
    EXPECT_NE(loader_.LastError().find(m.reason), std::string::npos) << m.name << ": " << loader_.LastError();
    EXPECT_EQ(handle, nullptr) << m.name;
  }
  EXPECT_EQ(emu_.Handles().size(), handlesBefore);
  EXPECT_EQ(ImageCodeAllocations(), 0u);
  EXPECT_TRUE(PostCodes().empty());
  EXPECT_EQ(device_.statusReads, 0u);
  // One refusal line for each mutation, so a refusal that bypassed the trace would be noticed even
  // though its status was right.
  EXPECT_EQ(emu_.Trace().Count(emu::kind::Image, "refused: EFI_LOAD_ERROR"), std::size(mutations));
}

// A stand-in for the security architecture protocol: records its calls and answers a set status.
struct FakeSecurity {
  // The protocol holds a plain function pointer with no room for a context, so the static callback
  // finds its object through current, which must be set before anything is loaded.
  EFI_SECURITY2_ARCH_PROTOCOL protocol{&FakeSecurity::FileAuthentication};
  EFI_STATUS answer = EFI_SUCCESS;
  int calls = 0;
  const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  const void *buffer = nullptr;
  UINTN size = 0;
  BOOLEAN bootPolicy = FALSE;
  static FakeSecurity *current;

  static EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *p,
                                              VOID *b, UINTN s, BOOLEAN policy) {
    ++current->calls;
    // Keeps the pointers, not the bytes behind them, so a test can check that the caller's own
    // buffer was passed on.
    current->path = p, current->buffer = b, current->size = s, current->bootPolicy = policy;
    return current->answer;
  }
};
FakeSecurity *FakeSecurity::current = nullptr;

class SecuredLoad : public KitTestImageRun {
 protected:
  void SetUp() override {
    KitTestImageRun::SetUp();
    FakeSecurity::current = &security_;
    ASSERT_EQ(emu_.InstallProtocolInterface(&securityHandle_, &gEfiSecurity2ArchProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &security_.protocol),
              EFI_SUCCESS);
  }
  FakeSecurity security_;
  EFI_HANDLE securityHandle_ = nullptr;
  const uint8_t path_[4] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_DEVICE_PATH_PROTOCOL *Path() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path_));
  }
};

TEST_F(SecuredLoad, AsksFileAuthenticationAndRefusesOnAccessDenied) {
  security_.answer = EFI_ACCESS_DENIED;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(loader_.LoadImage(TRUE, loader_.CoreImageHandle(), Path(), file_.data(), file_.size(), &handle),
            EFI_ACCESS_DENIED);
  ASSERT_EQ(security_.calls, 1);
  // Pointer equality: the protocol is asked about the very path and buffer the caller gave, before
  // any mapping or relocation could alter the bytes.
  EXPECT_EQ(security_.path, Path());
  EXPECT_EQ(security_.buffer, file_.data());
  EXPECT_EQ(security_.size, file_.size());
  EXPECT_EQ(security_.bootPolicy, TRUE);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ImageCodeAllocations(), 0u);
  EXPECT_TRUE(PostCodes().empty());
}

// A security protocol that a misloaded driver left unusable is refused before anything is called
// through it: the load is denied (never let through unjudged) with the reason named.
TEST_F(SecuredLoad, AnUnusableSecurityProtocolIsNotCalledAndDeniesTheLoad) {
  const struct {
    const char *name;
    const void *block;  // what the protocol is reinstalled as (NULL: the fake itself)
    EFI_SECURITY2_FILE_AUTHENTICATION member;
    const char *why;
  } cases[] = {
      {"NULL member", nullptr, nullptr, "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication is NULL"},
      {"member outside every image", nullptr, reinterpret_cast<EFI_SECURITY2_FILE_AUTHENTICATION>(0x41414141),
       "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication at 0x41414141 lies in no loaded image"},
      {"member in another program's code", nullptr, reinterpret_cast<EFI_SECURITY2_FILE_AUTHENTICATION>(
                                               reinterpret_cast<uintptr_t>(&::getpid)),
       "lies in no loaded image"},
      {"block outside memory", reinterpret_cast<const void *>(0x10), &FakeSecurity::FileAuthentication,
       "EFI_SECURITY2_ARCH_PROTOCOL at 0x10 lies outside the platform's memory"},
      {"block in arena outside any allocation", reinterpret_cast<const void *>(emu::kArenaLowEnd - 0x1000),
       &FakeSecurity::FileAuthentication,
       "EFI_SECURITY2_ARCH_PROTOCOL at 0x7FFF6000 lies outside the platform's memory"},
  };
  for (const auto &c : cases) {
    security_.protocol.FileAuthentication = c.member;
    void *installed = c.block ? const_cast<void *>(c.block) : &security_.protocol;
    ASSERT_EQ(emu_.ReinstallProtocolInterface(securityHandle_, &gEfiSecurity2ArchProtocolGuid, &security_.protocol,
                                              installed),
              EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(loader_.LoadImage(TRUE, loader_.CoreImageHandle(), Path(), file_.data(), file_.size(), &handle),
              EFI_ACCESS_DENIED)
        << c.name;
    EXPECT_NE(loader_.LastError().find(c.why), std::string::npos) << c.name << ": " << loader_.LastError();
    EXPECT_EQ(handle, nullptr) << c.name;
    EXPECT_EQ(security_.calls, 0) << c.name;
    EXPECT_EQ(ImageCodeAllocations(), 0u) << c.name;
    ASSERT_EQ(emu_.ReinstallProtocolInterface(securityHandle_, &gEfiSecurity2ArchProtocolGuid, installed,
                                              &security_.protocol),
              EFI_SUCCESS);
  }
}

// The boot manager checks the security protocols the same way: each of its three questions is
// denied, naming the member, and nothing is called.
TEST_F(SecuredLoad, TheBootManagerDoesNotCallAnUnusableSecurityProtocol) {
  security_.protocol.FileAuthentication = reinterpret_cast<EFI_SECURITY2_FILE_AUTHENTICATION>(0x41414141);
  EFI_SECURITY_ARCH_PROTOCOL state{nullptr};
  EFI_HANDLE stateHandle = nullptr;
  ASSERT_EQ(emu_.InstallProtocolInterface(&stateHandle, &gEfiSecurityArchProtocolGuid, EFI_NATIVE_INTERFACE, &state),
            EFI_SUCCESS);
  emu::BootManager manager(emu_);
  EXPECT_EQ(manager.LoadImage({}, file_, false, "load"), EFI_ACCESS_DENIED);
  EXPECT_EQ(manager.Connect({}, "connect"), EFI_ACCESS_DENIED);
  EXPECT_EQ(manager.AuthenticationState(0, {}, "state"), EFI_ACCESS_DENIED);
  EXPECT_EQ(security_.calls, 0);
  EXPECT_EQ(emu_.Trace().Count("security", "refused without a call: EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication at "
                                           "0x41414141 lies in no loaded image"),
            2u);
  EXPECT_EQ(emu_.Trace().Count("security",
                               "refused without a call: EFI_SECURITY_ARCH_PROTOCOL.FileAuthenticationState is NULL"),
            1u);
}

// A started image whose Unload lies in no image is not unloaded through it.
TEST_F(KitTestImageRun, AnUnloadOutsideEveryImageIsNotCalled) {
  const emu::StartResult r = loader_.LoadAndStart(file_, "KitTestImage");
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  VOID *interface = nullptr;
  ASSERT_EQ(emu_.HandleProtocol(r.Handle, &gEfiLoadedImageProtocolGuid, &interface), EFI_SUCCESS);
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->Unload = reinterpret_cast<EFI_IMAGE_UNLOAD>(0x41414141);
  EXPECT_EQ(loader_.UnloadImage(r.Handle), EFI_UNSUPPORTED);
  EXPECT_EQ(loader_.LastError(), "KitTestImage's Unload at 0x41414141 lies in no loaded image");
  EXPECT_NE(loader_.Find(r.Handle), nullptr);  // still loaded
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->Unload = nullptr;
}

TEST_F(SecuredLoad, SecurityViolationLoadsButStartImageRefuses) {
  security_.answer = EFI_SECURITY_VIOLATION;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(loader_.LoadImage(FALSE, loader_.CoreImageHandle(), Path(), file_.data(), file_.size(), &handle),
            EFI_SECURITY_VIOLATION);
  // Unlike EFI_ACCESS_DENIED, this error status still comes with a handle. The image remains
  // loaded, so the caller has to unload it even though LoadImage did not succeed.
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(loader_.StartImage(handle, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(PostCodes().empty());
  EXPECT_EQ(loader_.UnloadImage(handle), EFI_SUCCESS);
}

TEST_F(SecuredLoad, BootServicesTableReachesTheLoader) {
  EFI_BOOT_SERVICES *bs = emu_.BootServices();
  EFI_HANDLE handle = nullptr;
  // No file-by-path loading: a missing buffer is EFI_NOT_FOUND, and the security protocol is not asked.
  EXPECT_EQ(bs->LoadImage(FALSE, loader_.CoreImageHandle(), Path(), nullptr, 0, &handle), EFI_NOT_FOUND);
  EXPECT_EQ(security_.calls, 0);
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, Path(), file_.data(), file_.size(), &handle), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->LoadImage(FALSE, loader_.CoreImageHandle(), Path(), file_.data(), file_.size(), &handle), EFI_SUCCESS);
  // Still a single call: the load with a null parent was refused before the protocol was asked,
  // just like the one without a buffer.
  EXPECT_EQ(security_.calls, 1);
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), EFI_INVALID_PARAMETER);  // already started
  // A started driver without an unload function stays.
  EXPECT_EQ(bs->UnloadImage(handle), EFI_UNSUPPORTED);
  EXPECT_EQ(PostCodes().back(), kti::kPostDone);
}

// A host-linked driver goes the file image's way: FileAuthentication with its path and bytes, an
// image handle with the image's protocols, the same trace lines; only the code that runs differs.
TEST_F(SecuredLoad, HostDriverIsLoadedAsItsFileImage) {
  // Each check adds its name only when it passes, so the one comparison after the run shows which
  // of them failed, and also that the callback ran at all.
  std::vector<std::string> seen;
  const emu::StartResult r = loader_.LoadAndStartHost(
      file_, "HostKit",
      [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        const emu::LoadedImageRecord *record = loader_.Find(image);
        VOID *li = nullptr, *path = nullptr, *hii = nullptr;
        if (record && st == emu_.SystemTable() &&
            !EFI_ERROR(st->BootServices->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &li)) &&
            static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->ImageBase == reinterpret_cast<VOID *>(record->Base))
          seen.push_back("loaded image");
        if (!EFI_ERROR(st->BootServices->HandleProtocol(image, &gEfiLoadedImageDevicePathProtocolGuid, &path)) &&
            path && std::memcmp(path, Path(), 4) == 0)
          seen.push_back("device path");
        if (!EFI_ERROR(st->BootServices->HandleProtocol(image, &gEfiHiiPackageListProtocolGuid, &hii)))
          seen.push_back("hii");
        return EFI_SUCCESS;
      },
      Path());
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"loaded image", "device path", "hii"}));
  ASSERT_EQ(security_.calls, 1);
  EXPECT_EQ(std::memcmp(security_.path, Path(), 4), 0);
  EXPECT_EQ(security_.size, file_.size());
  // The file's own entry point writes POST codes when it runs, so their absence shows that the
  // callback took its place.
  EXPECT_TRUE(PostCodes().empty());  // the mapped entry point never ran
  std::vector<std::string> lines;
  for (const auto &e : emu_.Trace().Filter(emu::kind::Image)) lines.push_back(e.Text);
  // The handle's number depends on how many handles came before it, so the expected line is built
  // from the actual number.
  const std::string number = std::to_string(emu_.HandleNumber(r.Handle));
  EXPECT_EQ(lines, (std::vector<std::string>{"load HostKit -> EFI_SUCCESS (handle #" + number + ")", "start HostKit",
                                             "HostKit returned EFI_SUCCESS"}));
}

TEST_F(SecuredLoad, HostDriverWithoutItsImageLoadsTheHeaderOnlyImageAndExitsLikeOne) {
  const std::vector<uint8_t> stub = emu::ImageLoader::HostDriverImage();
  // Neither starting value is a possible result, so the checks below also prove that the callback
  // found the loaded image protocol.
  UINT64 imageSize = 0;
  EFI_MEMORY_TYPE codeType = EfiMaxMemoryType;
  const emu::StartResult r = loader_.LoadAndStartHost(
      stub, "HostOnly",
      [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        VOID *li = nullptr;
        if (!EFI_ERROR(st->BootServices->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, &li))) {
          imageSize = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->ImageSize;
          codeType = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->ImageCodeType;
        }
        return st->BootServices->Exit(image, EFI_UNSUPPORTED, 0, nullptr);
      },
      Path());
  EXPECT_EQ(r.Status, EFI_UNSUPPORTED);
  EXPECT_TRUE(security_.buffer != nullptr && security_.size == stub.size());
  EXPECT_EQ(imageSize, EFI_PAGE_SIZE);
  EXPECT_EQ(codeType, EfiBootServicesCode);
  // A driver that fails is unloaded, host-linked or not.
  EXPECT_EQ(loader_.Find(r.Handle), nullptr);
  EXPECT_FALSE(emu_.IsHandle(r.Handle));
  EXPECT_EQ(ImageCodeAllocations(), 0u);
  // The driver left through Exit, yet the trace words it as a return, the same as for a driver
  // whose entry point returns its status.
  EXPECT_TRUE(emu_.Trace().Contains(emu::kind::Image, "HostOnly returned EFI_UNSUPPORTED"));
}

}  // namespace
