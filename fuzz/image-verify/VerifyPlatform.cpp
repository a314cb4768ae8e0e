/*
 * Sets up the Secure Boot verification driver once per process and keeps it for every input.
 * Construction installs the signature services, a disk and the db, dbx and dbt variables, then
 * starts verification and cuts one real signature out of a signed fixture image. Fixtures that are
 * absent are skipped, leaving smaller databases or an empty signature. Between inputs, targets may
 * replace the variables or drop the published tables, while the emulator itself stays.
 */
#include "fuzz/image-verify/VerifyPlatform.h"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Guid/ImageAuthorityTable.h"
#include "IndustryStandard/PeImage.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/components/signature-services/Authenticode.h"
#include "emulator/components/signature-services/SignatureList.h"
#include "image-security/dispatch/Dispatch.h"
#include "image-security/verification/Verification.h"
#include "kit/Module.h"

// The driver's own copy of the kit's module set-up.
KIT_DRIVER_MODULE(ImageSecurityDxe)

namespace isvfuzz {

namespace {

const std::string kFixtures = std::string(DXE_BINARY_DIR) + "/tests/image-security-verification/fixtures/";

// An unreadable file gives an empty vector, which callers take to mean the fixture is absent.
std::vector<uint8_t> Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) : std::vector<uint8_t>();
}

}  // namespace

VerifyPlatform::VerifyPlatform() {
  ImageSecurityDxe::ResetDispatchState();
  ImageSecurityDxe::ResetVerificationState();
  emu_ = std::make_unique<emu::Emulator>();
  emu_->Trace().SetEnabled(false);
  ImageSecurityDxe::ModuleSetup(nullptr, emu_->SystemTable());
  services_ = std::make_unique<emu::SignatureServices>(*emu_);
  services_->SetTracing(false);
  services_->Install();
  devices_ = std::make_unique<emu::PlatformDevices>(*emu_);
  auto disk = emu::DevicePathBuilder().PciRoot().Pci(0x14, 0).Usb(1, 0).Build();
  devices_->AddBlockDevice(disk, true);
  path_ = emu::PlaceDevicePath(*emu_, emu::DevicePathBuilder(disk).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build());

  using namespace emu::siglist;
  auto root = Read(kFixtures + "pki/root.der");
  auto tsa = Read(kFixtures + "pki/tsa.der");
  auto intermediate = Read(kFixtures + "pki/intermediate.der");
  // These digest lists need no fixture, so db and dbx hold an entry even without the test PKI.
  std::vector<std::vector<uint8_t>> db = {DigestList(kCertSha256Guid, {std::vector<uint8_t>(32, 0x11)})};
  std::vector<std::vector<uint8_t>> dbx = {DigestList(kCertSha384Guid, {std::vector<uint8_t>(48, 0x22)})};
  if (!root.empty()) {
    db.push_back(X509List({root}));
  }
  if (auto cert = emu::authenticode::ParseCertificate(intermediate)) {
    // Lists the intermediate by a 32-byte hash of its to-be-signed part, with 1 January 2020 as
    // revocation time.
    dbx.push_back(CertificateHashList(*emu::authenticode::TbsHash(cert.get(), 32), EfiTime(2020, 1, 1, 0, 0, 0)));
  }
  SetVariable(u"db", Concat(db));
  SetVariable(u"dbx", Concat(dbx));
  if (!tsa.empty()) {
    SetVariable(u"dbt", X509List({tsa}));
  }
  emu_->PutVariable(u"SecureBoot", kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                    {1});
  ImageSecurityDxe::VerificationStart(nullptr, nullptr);

  auto image = Read(kFixtures + "signed/driver-ts-before.efi");
  // The size test also covers the read of e_lfanew, which lies within the first 64 bytes.
  if (image.size() > 0x200) {
    // The first certificate of the image's table, after its 8-byte header.
    uint32_t nt = 0;
    std::memcpy(&nt, image.data() + offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), sizeof nt);
    const size_t entry = nt + NT_HEADERS64_SECURITY_DIR_OFFSET;
    if (entry + 8 <= image.size()) {
      // The security directory entry holds a file offset, unlike other directories' RVAs, so it
      // indexes the file bytes directly.
      uint32_t at = 0, size = 0;
      std::memcpy(&at, image.data() + entry, 4);
      std::memcpy(&size, image.data() + entry + 4, 4);
      if (size > 8 && static_cast<uint64_t>(at) + size <= image.size()) {
        uint32_t length = 0;
        std::memcpy(&length, image.data() + at, 4);
        // The length counts its own 8-byte header: 0x508 yields 0x500 signature bytes. Alignment
        // padding after the certificate is left out.
        if (length > 8 && length <= size) {
          signedData_.assign(image.begin() + at + 8, image.begin() + at + length);
        }
      }
    }
  }
}

void VerifyPlatform::SetVariable(const char16_t *name, const std::vector<uint8_t> &data) {
  emu_->PutVariable(name, emu::siglist::kImageSecurityDatabaseGuid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
}

void VerifyPlatform::ForgetPublished() {
  for (const EFI_GUID &guid : {emu::siglist::kImageSecurityDatabaseGuid, EFI_GUID(IMAGE_AUTHORITY_TABLE_GUID)}) {
    if (VOID *table = emu_->FindConfigurationTable(guid)) {
      // Installing null removes the table entry first, so the configuration table never points at
      // freed pool.
      emu_->InstallConfigurationTable(&guid, nullptr);
      emu_->FreePool(table);
    }
  }
}

VerifyPlatform &Platform() {
  // Built on the first call, after the fixture path string above has been initialised; later calls
  // return the same object.
  static VerifyPlatform platform;
  return platform;
}

}  // namespace isvfuzz
