// The TPM model's event log read back by tpm2_eventlog: every measurement of both protocols and of
// the image measurement recorder (images by kind, partition tables) in its PCR with its type, and
// the PCR values the tool replays from the log equal to both banks of the model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "IndustryStandard/PeImage.h"
#include "IndustryStandard/TcgEventLog.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/image-measurement/ImageMeasurement.h"
#include "Protocol/Security2Arch.h"
#include "emulator/components/tpm/Tpm.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"
#include "tests/tpm-timeline/Eventlog.h"

namespace tpmtest {
namespace {

namespace fs = std::filesystem;

// Feeds measurements to an emulated TPM, through its two UEFI protocols and an image measurement
// recorder, and checks the log records and PCR values that result. The fixture builds raw event
// structures, image buffers and partitioned disks, and passes the protocol's status back so that a
// test can expect success or refusal. Expected PCR values are computed from the measured bytes.
// Two tests also write the serialized log to a temporary file and have an external tool parse it;
// they skip when the tool is absent.
std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

// A file that cannot be opened gives an empty vector and no error, so a test detects a missing
// fixture by checking for emptiness.
std::vector<uint8_t> ReadFile(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The images belong to the image-security-verification tests and are read from the build tree, so
// changing them there also changes what is measured here.
std::vector<uint8_t> SignedFixture(const std::string &name) {
  return ReadFile(fs::path(DXE_BINARY_DIR) / "tests/image-security-verification/fixtures/signed" / name);
}

// GoogleTest builds a new fixture for each test, so the log starts empty and the PCRs start at
// zero without a reset step.
class TpmEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tpm_.InstallTcg2();
    tpm_.InstallTcg();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the recorder
    // without checking it again.
    ASSERT_EQ(recorder_.Install(), EFI_SUCCESS);
  }
  // Pool buffers are freed while emu_ still exists, since it is their allocator. Removing a file
  // that was not written is no error, so tests that don't call Read() need no special case.
  void TearDown() override {
    disks_.clear();
    for (VOID *p : pool_) emu_.FreePool(p);
    fs::remove(file_);
  }

  // The text serves as both the hashed data and the logged event. The buffer is the size field,
  // the packed header and the text: "one" takes 4 + 14 + 3 = 21 bytes. The protocol's status is
  // returned unchecked because some tests expect a refusal.
  EFI_STATUS Tcg2(uint32_t pcr, uint32_t type, const std::string &text) {
    std::vector<uint8_t> event(sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER) + text.size());
    auto *e = reinterpret_cast<EFI_TCG2_EVENT *>(event.data());
    // Size counts the whole structure including itself, unlike EventSize in the older protocol's
    // event.
    e->Size = static_cast<UINT32>(event.size());
    e->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    e->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    e->Header.PCRIndex = pcr;
    e->Header.EventType = type;
    // The offset is summed from the parts because sizeof(EFI_TCG2_EVENT) would also count the
    // one-byte Event placeholder and shift the text by one.
    std::memcpy(event.data() + sizeof(UINT32) + sizeof(EFI_TCG2_EVENT_HEADER), text.data(), text.size());
    VOID *tcg2 = nullptr;
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a status.
    EXPECT_EQ(emu_.LocateProtocol(&gEfiTcg2ProtocolGuid, nullptr, &tcg2), EFI_SUCCESS);
    auto *protocol = static_cast<EFI_TCG2_PROTOCOL *>(tcg2);
    // Flags of 0 ask for a plain hash of the bytes, logged and extended; the PE/COFF flag would
    // have the data parsed as an image.
    return protocol->HashLogExtendEvent(protocol, 0, reinterpret_cast<uintptr_t>(text.data()), text.size(), e);
  }
  // Counterpart of Tcg2() for the older protocol. The vector zero-fills the digest field of the
  // header, and only the text is counted in EventSize: "two" gives an EventSize of 3.
  EFI_STATUS Tcg(uint32_t pcr, uint32_t type, const std::string &text) {
    std::vector<uint8_t> event(sizeof(TCG_PCR_EVENT_HDR) + text.size());
    auto *e = reinterpret_cast<TCG_PCR_EVENT *>(event.data());
    e->PCRIndex = pcr;
    e->EventType = type;
    e->EventSize = static_cast<UINT32>(text.size());
    std::memcpy(event.data() + sizeof(TCG_PCR_EVENT_HDR), text.data(), text.size());
    VOID *tcg = nullptr;
    EXPECT_EQ(emu_.LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &tcg), EFI_SUCCESS);
    auto *protocol = static_cast<EFI_TCG_PROTOCOL *>(tcg);
    UINT32 number = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    // The call names SHA-1 as its algorithm, yet the model extends its SHA-256 bank as well, which
    // BothProtocolsExtendBothBanksWithTheDigestsOfTheData relies on.
    return protocol->HashLogExtendEvent(protocol, reinterpret_cast<uintptr_t>(text.data()), text.size(), TPM_ALG_SHA,
                                        e, &number, &last);
  }
  // A copy of the bytes in pool, as a driver hands out a path or buffer.
  template <typename T>
  T *Place(const std::vector<uint8_t> &bytes) {
    VOID *p = nullptr;
    EXPECT_EQ(emu_.AllocatePool(EfiBootServicesData, bytes.size(), &p), EFI_SUCCESS);
    std::memcpy(p, bytes.data(), bytes.size());
    // Remembered for TearDown, so a pointer given to the recorder stays valid after the call that
    // received it.
    pool_.push_back(p);
    return static_cast<T *>(p);
  }
  // An empty path becomes a null device path. The fixed link address 0x140000000 has no effect on
  // loading; it comes back as ImageLinkTimeAddress in the logged event, where a test looks for it.
  EFI_STATUS MeasureImage(const std::vector<uint8_t> &image, uint16_t type, const std::vector<uint8_t> &path = {}) {
    const auto *file = path.empty() ? nullptr : Place<const EFI_DEVICE_PATH_PROTOCOL>(path);
    return recorder_.Protocol()->MeasurePeImage(0, Place<VOID>(image), image.size(), 0x140000000ULL, type, 0, file);
  }
  // A disk with a partition table of `used` entries; with EFI_TCG_PROTOCOL installed the disk is
  // named by its device path.
  EFI_STATUS MeasureGpt(uint32_t used) {
    const std::vector<uint8_t> path = emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(2, 0).Build();
    // The recorder is handed nothing but a path, so the disk must exist under that path before the
    // call. Keeping it in disks_ also lets a test compare the logged bytes with the disk's
    // contents.
    disks_.push_back(std::make_unique<emu::MemoryDisk>(emu_, path, emu::BuildGptDisk(2048, used)));
    return recorder_.Protocol()->MeasureGpt(Place<VOID>(path));
  }
  EventlogReading Read() {
    const std::vector<uint8_t> log = tpm_.CryptoAgileLog();
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the tool opens it.
    std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char *>(log.data()),
                                                 static_cast<std::streamsize>(log.size()));
    return ReadEventlog(file_.string());
  }
  // Both banks of every PCR the log names, as the model holds them.
  void ExpectReplayEqualsModel(const EventlogReading &r, const std::vector<uint32_t> &measured) {
    for (uint32_t pcr : measured) {
      // at() throws when the tool reported no such bank or PCR, which GoogleTest turns into a test
      // failure.
      EXPECT_EQ(r.pcrs.at("sha256").at(pcr), Hex(tpm_.Sha256Pcr(pcr))) << "PCR " << pcr;
      EXPECT_EQ(r.pcrs.at("sha1").at(pcr), Hex(tpm_.Sha1Pcr(pcr))) << "PCR " << pcr;
    }
    // The size check catches a PCR in the log that the caller did not list, so `measured` must
    // hold each index once.
    EXPECT_EQ(r.pcrs.at("sha256").size(), measured.size()) << r.out;
  }

  // Declared first because tpm_ and recorder_ are constructed from it; members are destroyed in
  // reverse order, so it also outlives them and the disks.
  emu::Emulator emu_;
  emu::Tpm tpm_{emu_};
  emu::ImageMeasurementRecorder recorder_{emu_};
  std::vector<std::unique_ptr<emu::MemoryDisk>> disks_;
  std::vector<VOID *> pool_;
  // The process id keeps test processes that run in parallel from overwriting each other's log.
  fs::path file_ = fs::temp_directory_path() / ("tpm-event-log-" + std::to_string(::getpid()) + ".bin");
};

// Eight measurements give nine events, because the serialized log opens with the Spec ID event.
// The order of the calls is the order expected from the tool.
TEST_F(TpmEventLogTest, EveryMeasurementIsListedInItsPcrAndReplaysToBothBanks) {
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  const std::vector<uint8_t> driver = SignedFixture("driver-sha256.efi");
  ASSERT_FALSE(driver.empty());
  const std::vector<uint8_t> app = SignedFixture("app-unsigned.efi");
  ASSERT_FALSE(app.empty());
  const std::vector<uint8_t> path =
      emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(2, 0).HardDrive(1, 0x800, 0x100000).FilePath(u"\\a.efi").Build();
  ASSERT_EQ(Tcg2(7, EV_EFI_ACTION, "Security Level is Downgraded to 0"), EFI_SUCCESS);
  ASSERT_EQ(Tcg(7, EV_EFI_ACTION, "through the TCG protocol"), EFI_SUCCESS);
  ASSERT_EQ(Tcg2(0, EV_POST_CODE, "post code"), EFI_SUCCESS);
  ASSERT_EQ(MeasureGpt(3), EFI_SUCCESS);
  ASSERT_EQ(MeasureImage(driver, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, path), EFI_SUCCESS);
  // The same bytes as the call before with another subsystem: the event type follows the subsystem
  // argument, so one driver file yields two event types, both in PCR 2.
  ASSERT_EQ(MeasureImage(driver, EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(MeasureImage(app, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, path), EFI_SUCCESS);
  // Bytes that do not parse as an image, with type 0, are expected as a second application event
  // in PCR 4.
  ASSERT_EQ(MeasureImage(Bytes("no image at all"), 0), EFI_SUCCESS);

  const EventlogReading r = Read();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0, "EV_NO_ACTION"},
      {7, "EV_EFI_ACTION"},
      {7, "EV_EFI_ACTION"},
      {0, "EV_POST_CODE"},
      {5, "EV_EFI_GPT_EVENT"},
      {2, "EV_EFI_BOOT_SERVICES_DRIVER"},
      {2, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
      {4, "EV_EFI_BOOT_SERVICES_APPLICATION"},
      {4, "EV_EFI_BOOT_SERVICES_APPLICATION"},
  };
  EXPECT_EQ(r.events, expected) << r.out;
  EXPECT_NE(r.out.find("Signature: Spec ID Event03"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Security Level is Downgraded to 0"), std::string::npos) << r.out;
  // PCR 0 is listed because of the post code; the EV_NO_ACTION event that also names it is
  // informational and is not extended.
  ExpectReplayEqualsModel(r, {0, 2, 4, 5, 7});
}

// Both calls target PCR 7. Each extend hashes the old PCR value together with the new digest, so
// the expected lists must keep the order of the calls.
TEST_F(TpmEventLogTest, BothProtocolsExtendBothBanksWithTheDigestsOfTheData) {
  ASSERT_EQ(Tcg2(7, EV_EFI_ACTION, "one"), EFI_SUCCESS);
  ASSERT_EQ(Tcg(7, EV_EFI_ACTION, "two"), EFI_SUCCESS);
  EXPECT_EQ(tpm_.Sha256Pcr(7), emu::Tpm::ExpectedSha256Pcr({Bytes("one"), Bytes("two")}));
  EXPECT_EQ(tpm_.Sha1Pcr(7), emu::Tpm::ExpectedSha1Pcr({Bytes("one"), Bytes("two")}));
  // Log() holds the measurements alone; the Spec ID event appears in the serialized form.
  ASSERT_EQ(tpm_.Log().size(), 2u);
  EXPECT_EQ(tpm_.Log()[1].data, Bytes("two"));
}

// The records' digests are compared instead of PCR 2, because a PCR changes with each extend even
// when the digest is the same.
TEST_F(TpmEventLogTest, ImageDigestIsTheSameForEverySignatureOfOneImage) {
  // Authenticode digests leave the certificate table out: the same driver signed in different
  // ways (or not at all) is one measurement.
  for (const char *name : {"driver-unsigned.efi", "driver-sha256.efi", "driver-noeku.efi", "driver-ts-before.efi"}) {
    const std::vector<uint8_t> image = SignedFixture(name);
    ASSERT_FALSE(image.empty()) << name;
    ASSERT_EQ(MeasureImage(image, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER), EFI_SUCCESS);
  }
  ASSERT_EQ(tpm_.Log().size(), 4u);
  for (const emu::TpmLogRecord &record : tpm_.Log()) {
    EXPECT_EQ(record.sha256, tpm_.Log()[0].sha256);
    EXPECT_EQ(record.sha1, tpm_.Log()[0].sha1);
  }
  // ... and not the digest of the file's bytes.
  const std::vector<uint8_t> signedImage = SignedFixture("driver-sha256.efi");
  EXPECT_NE(emu::Tpm::ExpectedSha256Pcr({signedImage}), tpm_.Sha256Pcr(2)) << "a file digest was extended";
}

// The text starts with the "MZ" signature but is just 19 bytes long, too short for a DOS header.
// The fallback hashes the whole buffer flat and uses PCR 4.
TEST_F(TpmEventLogTest, BufferThatIsNoImageIsMeasuredWholeAsAnApplication) {
  const std::vector<uint8_t> bytes = Bytes("MZ but nothing more");
  ASSERT_EQ(MeasureImage(bytes, 0), EFI_SUCCESS);
  EXPECT_EQ(tpm_.Sha256Pcr(4), emu::Tpm::ExpectedSha256Pcr({bytes}));
  EXPECT_EQ(tpm_.Sha1Pcr(4), emu::Tpm::ExpectedSha1Pcr({bytes}));
}

TEST_F(TpmEventLogTest, ImageEventCarriesTheLoadEventAndTheDevicePath) {
  const std::vector<uint8_t> image = SignedFixture("app-unsigned.efi");
  const std::vector<uint8_t> path = emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).FilePath(u"\\app.efi").Build();
  ASSERT_EQ(MeasureImage(image, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, path), EFI_SUCCESS);
  ASSERT_EQ(MeasureImage(image, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION), EFI_SUCCESS);
  ASSERT_EQ(tpm_.Log().size(), 2u);
  const std::vector<uint8_t> &data = tpm_.Log()[0].data;
  ASSERT_EQ(data.size(), sizeof(UEFI_IMAGE_LOAD_EVENT) + path.size());
  UEFI_IMAGE_LOAD_EVENT head;
  std::memcpy(&head, data.data(), sizeof head);
  // Measured but never loaded: the image lies nowhere in memory.
  EXPECT_EQ(uint64_t{head.ImageLocationInMemory}, 0u);
  EXPECT_EQ(uint64_t{head.ImageLengthInMemory}, 0u);
  EXPECT_EQ(uint64_t{head.ImageLinkTimeAddress}, 0x140000000ULL);
  EXPECT_EQ(uint64_t{head.LengthOfDevicePath}, path.size());
  EXPECT_TRUE(std::equal(path.begin(), path.end(), data.begin() + sizeof head));
  // Without a path: the head alone, with a zero length.
  ASSERT_EQ(tpm_.Log()[1].data.size(), sizeof(UEFI_IMAGE_LOAD_EVENT));
  std::memcpy(&head, tpm_.Log()[1].data.data(), sizeof head);
  EXPECT_EQ(uint64_t{head.LengthOfDevicePath}, 0u);
}

// A security architecture protocol that has every image it is asked about measured, as the
// measurement handler of ImageSecurityDxe does (image type from the image itself, link-time
// address 0 here).
IMAGE_MEASUREMENT_PROTOCOL *gMeasurement = nullptr;
EFI_STATUS EFIAPI MeasuringAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *,
                                          VOID *FileBuffer, UINTN FileSize, BOOLEAN) {
  if (FileBuffer != nullptr)
    gMeasurement->MeasurePeImage(0, FileBuffer, FileSize, 0, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, 0, nullptr);
  return EFI_SUCCESS;
}

struct LoadedAndLogged {
  std::vector<uint8_t> log;                   // the crypto-agile log
  std::vector<UEFI_IMAGE_LOAD_EVENT> events;  // of the images, in order
  std::vector<std::pair<uint64_t, uint64_t>> images;  // each loaded image's base and SizeOfImage
};

// A fresh platform that loads each image (the loader's security call measuring it), then unloads
// them all.
LoadedAndLogged LoadAndLog(const std::vector<std::vector<uint8_t>> &images) {
  emu::Emulator emu;
  emu::Tpm tpm(emu);
  emu::ImageMeasurementRecorder recorder(emu);
  emu::ImageLoader loader(emu);
  gMeasurement = recorder.Protocol();
  EFI_SECURITY2_ARCH_PROTOCOL security{MeasuringAuthentication};
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(emu.InstallProtocolInterface(&h, &gEfiSecurity2ArchProtocolGuid, EFI_NATIVE_INTERFACE, &security),
            EFI_SUCCESS);
  LoadedAndLogged out;
  std::vector<EFI_HANDLE> handles;
  std::vector<std::vector<uint8_t>> buffers;  // each of its own, as each read of a file is, kept to the end
  for (const std::vector<uint8_t> &image : images) {
    buffers.push_back(image);
    EFI_HANDLE loaded = nullptr;
    // A buffer that is no image is measured, then refused: it never lies in memory.
    if (EFI_ERROR(loader.LoadImage(FALSE, loader.CoreImageHandle(), nullptr, buffers.back().data(),
                                   buffers.back().size(), &loaded))) {
      out.images.emplace_back(0, 0);
      continue;
    }
    const emu::LoadedImageRecord *record = loader.Find(loaded);
    if (record == nullptr) return out;
    out.images.emplace_back(record->Base, record->Info.SizeOfImage());
    handles.push_back(loaded);
  }
  for (EFI_HANDLE loaded : handles) loader.UnloadImage(loaded);
  for (const emu::TpmLogRecord &r : tpm.Log()) {
    UEFI_IMAGE_LOAD_EVENT head;
    EXPECT_GE(r.data.size(), sizeof head);
    std::memcpy(&head, r.data.data(), sizeof head);
    out.events.push_back(head);
  }
  out.log = tpm.CryptoAgileLog();
  return out;
}

// The load event says where the image lies in emulated memory: its load address and its size in
// memory, not the file's buffer and the file's size.
TEST(TpmImageEvent, HoldsTheLoadedImagesAddressAndSizeOfImage) {
  const std::vector<uint8_t> driver = SignedFixture("driver-sha256.efi");
  ASSERT_FALSE(driver.empty());
  const LoadedAndLogged run = LoadAndLog({Bytes("MZ and no image"), driver, driver});
  ASSERT_EQ(run.images.size(), 3u);
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.images[0], (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_NE(run.images[1].first, 0u);
  EXPECT_NE(run.images[1].first, run.images[2].first);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uint64_t{run.events[i].ImageLocationInMemory}, run.images[i].first) << i;
    EXPECT_EQ(uint64_t{run.events[i].ImageLengthInMemory}, run.images[i].second) << i;
  }
  EXPECT_NE(uint64_t{run.events[1].ImageLengthInMemory}, driver.size()) << "the file's size";
}

// The same loads on two fresh platforms in one process (whose heap the first one has changed)
// give the same log, byte for byte.
TEST(TpmImageEvent, TheSameLoadsGiveTheSameLog) {
  const std::vector<uint8_t> driver = SignedFixture("driver-sha256.efi"), app = SignedFixture("app-unsigned.efi");
  ASSERT_FALSE(driver.empty());
  ASSERT_FALSE(app.empty());
  std::vector<std::vector<uint8_t>> keep;  // host allocations between the runs
  const LoadedAndLogged first = LoadAndLog({driver, app});
  for (int i = 0; i < 64; ++i) keep.emplace_back(size_t(4096) << (i % 5), uint8_t(i));
  const LoadedAndLogged second = LoadAndLog({driver, app});
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_FALSE(first.log.empty());
  EXPECT_EQ(first.log, second.log);
}

// With 512-byte sectors the GPT header is at byte 512 and the entries start at byte 1024. Three
// used entries of 128 bytes are 384 bytes, so unused slots of the table must not appear in the
// event.
TEST_F(TpmEventLogTest, GptEventHoldsTheHeaderAndTheUsedEntries) {
  ASSERT_EQ(MeasureGpt(3), EFI_SUCCESS);
  ASSERT_EQ(tpm_.Log().size(), 1u);
  const emu::TpmLogRecord &record = tpm_.Log()[0];
  EXPECT_EQ(record.pcr, 5u);
  const std::vector<uint8_t> &disk = disks_.back()->Contents();
  ASSERT_EQ(record.data.size(), sizeof(UEFI_GPT_DATA) + 3 * 128);
  EXPECT_TRUE(std::equal(disk.begin() + 512, disk.begin() + 512 + 92, record.data.begin()));
  UEFI_GPT_DATA head;
  std::memcpy(&head, record.data.data(), sizeof head);
  // The count of used entries sits between the 92 header bytes and the entries.
  EXPECT_EQ(uint64_t{head.NumberOfPartitions}, 3u);
  EXPECT_TRUE(std::equal(disk.begin() + 1024, disk.begin() + 1024 + 3 * 128, record.data.begin() + sizeof head));
  // The event data is what is hashed.
  EXPECT_EQ(tpm_.Sha256Pcr(5), emu::Tpm::ExpectedSha256Pcr({record.data}));
}

TEST_F(TpmEventLogTest, RefusedMeasurementsLeaveTheLogAndThePcrsAlone) {
  // As the TPM starts them: zero, but PCRs 17-22 all ones.
  std::vector<std::array<uint8_t, 32>> sha256;
  std::vector<std::array<uint8_t, 20>> sha1;
  for (uint32_t pcr = 0; pcr < 24; ++pcr) {
    sha256.push_back(tpm_.Sha256Pcr(pcr));
    sha1.push_back(tpm_.Sha1Pcr(pcr));
  }
  EXPECT_EQ(sha256[0], (std::array<uint8_t, 32>{}));
  recorder_.FailNextGpt(1);
  EXPECT_EQ(MeasureGpt(1), EFI_DEVICE_ERROR);
  EXPECT_EQ(Tcg2(24, EV_EFI_ACTION, "no such PCR"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tcg(24, EV_EFI_ACTION, "no such PCR"), EFI_INVALID_PARAMETER);
  tpm_.RefuseTcg2(EFI_DEVICE_ERROR);
  EXPECT_EQ(Tcg2(7, EV_EFI_ACTION, "refused"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(tpm_.Measure(24, EV_EFI_ACTION, Bytes("x"), Bytes("x")));
  EXPECT_FALSE(tpm_.Measure(0x40000007, EV_EFI_ACTION, Bytes("x"), Bytes("x"))) << "TPM_RH_NULL is no PCR";
  EXPECT_TRUE(tpm_.Log().empty());
  for (uint32_t pcr = 0; pcr < 24; ++pcr) {
    EXPECT_EQ(tpm_.Sha256Pcr(pcr), sha256[pcr]) << pcr;
    EXPECT_EQ(tpm_.Sha1Pcr(pcr), sha1[pcr]) << pcr;
  }
}

TEST_F(TpmEventLogTest, LogWithoutMeasurementsIsTheSpecIdEventNamingBothBanks) {
  if (!HaveEventlogTool()) GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed";
  const EventlogReading r = Read();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.events, (std::vector<std::pair<uint32_t, std::string>>{{0, "EV_NO_ACTION"}})) << r.out;
  // A uintnSize of 2 counts 32-bit units and so means a 64-bit platform. The digest sizes 32 and
  // 20 are the byte lengths of SHA-256 and SHA-1.
  for (const char *line : {"numberOfAlgorithms: 2", "algorithmId: sha256", "digestSize: 32", "algorithmId: sha1",
                           "digestSize: 20", "uintnSize: 2", "specVersionMajor: 2"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// What the model lacks answers EFI_UNSUPPORTED through every member (an application probing the
// TPM must not call through NULL) and leaves the log alone: TCG2's SetActivePcrBanks (the banks are
// the platform's) and the TPM 1.2 interface's members other than HashLogExtendEvent.
TEST_F(TpmEventLogTest, MembersTheModelLacksAnswerUnsupported) {
  VOID *found = nullptr;
  ASSERT_EQ(emu_.LocateProtocol(&gEfiTcg2ProtocolGuid, nullptr, &found), EFI_SUCCESS);
  auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(found);
  ASSERT_EQ(emu_.LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &found), EFI_SUCCESS);
  auto *tcg = static_cast<EFI_TCG_PROTOCOL *>(found);
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  UINT8 block[16] = {};
  EXPECT_EQ(tcg2->SetActivePcrBanks(tcg2, 2), EFI_UNSUPPORTED);
  TCG_EFI_BOOT_SERVICE_CAPABILITY tcgCapability{};
  UINT32 features = 0, number = 0;
  UINT64 hashedLength = 0;
  UINT8 *hashed = nullptr;
  EXPECT_EQ(tcg->StatusCheck(tcg, &tcgCapability, &features, &location, &last), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg->HashAll(tcg, block, sizeof block, 4, &hashedLength, &hashed), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg->LogEvent(tcg, nullptr, &number, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(tcg->PassThroughToTpm(tcg, sizeof block, block, sizeof block, block), EFI_UNSUPPORTED);
  EXPECT_EQ(emu_.Trace().Count("tpm", "unsupported"), 5u);
  EXPECT_TRUE(tpm_.Log().empty());
}

}  // namespace
}  // namespace tpmtest
