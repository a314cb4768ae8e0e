// The kit's module state belongs to each driver, as it does when every image carries its own copy
// of the kit: two host-linked drivers in one program keep their own image handle and system table,
// and each locates the PCD and status code protocols once, on its first call, for itself. The
// trace of boot-service calls shows every lookup.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Protocol/Pcd.h"
#include "Protocol/StatusCode.h"
#include "emulator/components/pcd/PcdDatabase.h"
#include "emulator/components/status-code/StatusCodeRecorder.h"
#include "acpi-table/AcpiTable.h"
#include "emulator/bus/Bus.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/ImageLoader.h"
#include "kit/Module.h"
#include "tests/kit/probe/KitProbe.h"

KIT_DRIVER_MODULE(AcpiTableDxe)

namespace {

constexpr EFI_GUID kProbeGuid = KIT_PROBE_PROTOCOL_GUID;
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
constexpr UINTN kToken = 0x51;

struct Probe {
  EFI_HANDLE image = nullptr;
  KIT_PROBE_PROTOCOL *kit = nullptr;
};

class KitDriverState : public ::testing::Test {
 protected:
  // The trace names a protocol by the name known when the call is made; name both before any call
  // so that every lookup is counted under the same text.
  void SetUp() override {
    emu::RegisterGuidName(kPcdGuid, "PCD_PROTOCOL");
    emu::RegisterGuidName(kStatusCodeGuid, "EFI_STATUS_CODE_RUNTIME_PROTOCOL");
  }
  Probe Start(emu::Emulator &emu, const char16_t *name, EFI_IMAGE_ENTRY_POINT entry) {
    Probe p;
    EXPECT_EQ(emu.StartHostDriver(name, entry, &p.image), EFI_SUCCESS);
    VOID *interface = nullptr;
    EXPECT_EQ(emu.HandleProtocol(p.image, &kProbeGuid, &interface), EFI_SUCCESS);
    p.kit = static_cast<KIT_PROBE_PROTOCOL *>(interface);
    return p;
  }
  Probe StartA() { return Start(*emu_, u"KitProbeA", KitProbeA::ProbeEntry); }
  Probe StartB() { return Start(*emu_, u"KitProbeB", KitProbeB::ProbeEntry); }
  void InstallPcd(UINT32 value) {
    pcd_ = std::make_unique<emu::PcdDatabase>(*emu_);
    pcd_->Set32(kToken, value);
    ASSERT_EQ(pcd_->Install(), EFI_SUCCESS);
  }
  size_t Lookups(const EFI_GUID &protocol) {
    return emu_->Trace().Count(emu::kind::Boot, "LocateProtocol " + emu::GuidName(protocol));
  }
  void TearDown() override {
    recorder_.reset();
    pcd_.reset();
    emu_.reset();
  }

  std::unique_ptr<emu::Emulator> emu_ = std::make_unique<emu::Emulator>();
  std::unique_ptr<emu::PcdDatabase> pcd_;
  std::unique_ptr<emu::StatusCodeRecorder> recorder_;
};

TEST_F(KitDriverState, EachDriverKeepsItsOwnImageHandleAndSystemTable) {
  const Probe a = StartA();
  const Probe b = StartB();
  ASSERT_NE(a.kit, nullptr);
  ASSERT_NE(b.kit, nullptr);
  ASSERT_NE(a.image, b.image);
  EXPECT_EQ(a.kit->ImageHandle(), a.image);
  EXPECT_EQ(b.kit->ImageHandle(), b.image);
  EXPECT_EQ(a.kit->SystemTable(), emu_->SystemTable());
  EXPECT_EQ(b.kit->SystemTable(), emu_->SystemTable());
}

TEST_F(KitDriverState, PcdProtocolIsLocatedOnceByEachDriver) {
  InstallPcd(0x1234);
  const Probe a = StartA();
  const Probe b = StartB();
  ASSERT_NE(a.kit, nullptr);
  ASSERT_NE(b.kit, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.kit->PcdGet32(kToken), 0x1234u);
  EXPECT_EQ(Lookups(kPcdGuid), 1u);
  // The other driver's first read is its own lookup: nothing A found serves B.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.kit->PcdGet32(kToken), 0x1234u);
  EXPECT_EQ(Lookups(kPcdGuid), 2u);
  EXPECT_EQ(a.kit->PcdGet32(kToken), 0x1234u);
  EXPECT_EQ(Lookups(kPcdGuid), 2u);
  EXPECT_EQ(pcd_->Reads(kToken), 7u);
}

TEST_F(KitDriverState, StatusCodeProtocolIsLocatedOnceByEachDriver) {
  recorder_ = std::make_unique<emu::StatusCodeRecorder>(*emu_);
  ASSERT_EQ(recorder_->Install(), EFI_SUCCESS);
  const Probe a = StartA();
  const Probe b = StartB();
  ASSERT_NE(a.kit, nullptr);
  ASSERT_NE(b.kit, nullptr);
  for (UINT32 value = 1; value <= 3; ++value) EXPECT_EQ(a.kit->ReportProgress(value), EFI_SUCCESS);
  EXPECT_EQ(Lookups(kStatusCodeGuid), 1u);
  for (UINT32 value = 4; value <= 6; ++value) EXPECT_EQ(b.kit->ReportProgress(value), EFI_SUCCESS);
  EXPECT_EQ(Lookups(kStatusCodeGuid), 2u);
  ASSERT_EQ(recorder_->Reports().size(), 6u);
  for (UINT32 i = 0; i < 6; ++i) {
    EXPECT_EQ(recorder_->Reports()[i].Type, 1u);  // a progress code
    EXPECT_EQ(recorder_->Reports()[i].Value, i + 1);
  }
}

// A failed lookup keeps nothing: the protocol installed later is found by the next call.
TEST_F(KitDriverState, AbsentProtocolIsLookedUpAgainUntilFound) {
  const Probe a = StartA();
  ASSERT_NE(a.kit, nullptr);
  EXPECT_EQ(a.kit->PcdGet32(kToken), 0u);
  EXPECT_EQ(a.kit->PcdGet32(kToken), 0u);
  EXPECT_EQ(a.kit->ReportProgress(1), EFI_UNSUPPORTED);
  EXPECT_EQ(a.kit->ReportProgress(2), EFI_UNSUPPORTED);
  EXPECT_EQ(Lookups(kPcdGuid), 2u);
  EXPECT_EQ(Lookups(kStatusCodeGuid), 2u);

  InstallPcd(77);
  recorder_ = std::make_unique<emu::StatusCodeRecorder>(*emu_);
  ASSERT_EQ(recorder_->Install(), EFI_SUCCESS);
  EXPECT_EQ(a.kit->PcdGet32(kToken), 77u);
  EXPECT_EQ(a.kit->PcdGet32(kToken), 77u);
  EXPECT_EQ(a.kit->ReportProgress(3), EFI_SUCCESS);
  EXPECT_EQ(a.kit->ReportProgress(4), EFI_SUCCESS);
  EXPECT_EQ(Lookups(kPcdGuid), 3u);
  EXPECT_EQ(Lookups(kStatusCodeGuid), 3u);
  EXPECT_EQ(recorder_->Reports().size(), 2u);
}

// A host program runs many platforms one after another: a driver started on a new platform
// forgets what it found on the old one (whose protocols are gone).
TEST_F(KitDriverState, DriverStartedOnANewPlatformLocatesAgain) {
  for (UINT32 platform = 1; platform <= 2; ++platform) {
    recorder_.reset();
    pcd_.reset();
    emu_.reset();
    emu_ = std::make_unique<emu::Emulator>();
    InstallPcd(platform);
    recorder_ = std::make_unique<emu::StatusCodeRecorder>(*emu_);
    ASSERT_EQ(recorder_->Install(), EFI_SUCCESS);
    const Probe a = StartA();
    ASSERT_NE(a.kit, nullptr);
    EXPECT_EQ(a.kit->PcdGet32(kToken), platform);
    EXPECT_EQ(a.kit->ReportProgress(platform), EFI_SUCCESS);
    EXPECT_EQ(Lookups(kPcdGuid), 1u);
    EXPECT_EQ(Lookups(kStatusCodeGuid), 1u);
    ASSERT_EQ(recorder_->Reports().size(), 1u);
    EXPECT_EQ(recorder_->Reports()[0].Value, platform);
  }
}

// A real driver: AcpiTableDxe reads four PCD tokens while it builds its root tables and locates
// the protocol for the first only, as its firmware image does; its lookup serves no other driver.
struct AcpiFlavourCase {
  const char *name;
  bool firmwareImage;
};

void PrintTo(const AcpiFlavourCase &c, std::ostream *os) { *os << c.name; }

class KitDriverStateAcpi : public KitDriverState, public ::testing::WithParamInterface<AcpiFlavourCase> {};

TEST_P(KitDriverStateAcpi, AcpiTableDxeLocatesThePcdProtocolOnce) {
  pcd_ = std::make_unique<emu::PcdDatabase>(*emu_);
  pcd_->SetPtr(PCD_TOKEN_ACPI_OEM_ID, std::string("KITOEM"));
  pcd_->Set64(PCD_TOKEN_ACPI_OEM_TABLE_ID, 0x2020544954494B4BULL);
  pcd_->Set32(PCD_TOKEN_ACPI_OEM_REVISION, 3);
  pcd_->Set32(PCD_TOKEN_ACPI_CREATOR_ID, 0x5449424B);
  ASSERT_EQ(pcd_->Install(), EFI_SUCCESS);
  emu::Bus bus;
  emu::ImageLoader loader(*emu_);
  if (GetParam().firmwareImage) {
    const emu::StartResult r = loader.LoadAndStartFile(DXE_FIRMWARE_DIR "/acpi-table/AcpiTableDxe.efi");
    ASSERT_EQ(r.Status, EFI_SUCCESS) << loader.LastError();
  } else {
    ASSERT_EQ(emu_->StartHostDriverCall(u"AcpiTableDxe",
                                        [](EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
                                          return AcpiTableDxe::RunDriverEntry(AcpiTableDxe::DriverEntry, h, st);
                                        }),
              EFI_SUCCESS);
  }
  const size_t reads = pcd_->Reads(PCD_TOKEN_ACPI_OEM_ID) + pcd_->Reads(PCD_TOKEN_ACPI_OEM_TABLE_ID) +
                       pcd_->Reads(PCD_TOKEN_ACPI_OEM_REVISION) + pcd_->Reads(PCD_TOKEN_ACPI_CREATOR_ID);
  EXPECT_GE(reads, 4u);
  EXPECT_EQ(Lookups(kPcdGuid), 1u);

  const Probe a = StartA();
  ASSERT_NE(a.kit, nullptr);
  EXPECT_EQ(a.kit->PcdGet32(PCD_TOKEN_ACPI_OEM_REVISION), 3u);
  EXPECT_EQ(Lookups(kPcdGuid), 2u);
}

INSTANTIATE_TEST_SUITE_P(Flavours, KitDriverStateAcpi,
                         ::testing::Values(AcpiFlavourCase{"HostLinked", false}, AcpiFlavourCase{"FirmwareImage", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
