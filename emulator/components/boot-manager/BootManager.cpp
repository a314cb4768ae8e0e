#include "emulator/components/boot-manager/BootManager.h"

#include <functional>

#include "Guid/ImageAuthentication.h"
#include "Guid/PlatformGuids.h"
#include "Protocol/DeferredImageLoad.h"
#include "Protocol/Security2Arch.h"
#include "Protocol/SecurityArch.h"
#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/core/Emulator.h"
#include "emulator/loader/Trap.h"

namespace emu {

namespace {
constexpr EFI_GUID kSecurityGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kSecurity2Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kDeferredGuid = EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID;

SecurityQuery Query(const char* action, std::string label) {
  SecurityQuery query;
  query.Action = action;
  query.Label = std::move(label);
  return query;
}

// Why the platform must not call `member` of the protocol a driver installed at `block` (empty: it
// may): a misloaded driver may have left anything there.
template <typename T>
std::string Unusable(const char* protocol, const T* block, const char* member, const void* code) {
  std::string why = trap::RefusedInterface(protocol, block, sizeof(T));
  return why.empty() ? trap::RefusedMember(std::string(protocol) + "." + member, code) : why;
}

// The cast is unchecked, so T has to be the interface type that belongs to the GUID.
template <typename T>
T* Locate(Emulator& emu, const EFI_GUID& guid) {
  VOID* interface = nullptr;
  if (EFI_ERROR(emu.LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return static_cast<T*>(interface);
}
}  // namespace

BootManager::BootManager(Emulator& emu) : emu_(emu) {
  RegisterGuidName(kSecurityGuid, "EFI_SECURITY_ARCH_PROTOCOL");
  RegisterGuidName(kSecurity2Guid, "EFI_SECURITY2_ARCH_PROTOCOL");
  RegisterGuidName(kDeferredGuid, "EFI_DEFERRED_IMAGE_LOAD_PROTOCOL");
  // The configuration tables the image security driver publishes, as reports name them.
  RegisterGuidName(gFirmwareRegionTableGuid, "FIRMWARE_REGION_TABLE");
  RegisterGuidName(gEfiImageSecurityDatabaseGuid, "EFI_IMAGE_EXECUTION_INFO_TABLE");
  RegisterGuidName(gImageAuthorityTableGuid, "IMAGE_AUTHORITY_TABLE");
}

EFI_STATUS BootManager::Refuse(const std::string& why) {
  // Traced inside the query, so the query's record names it; nothing of the driver is called.
  emu_.Trace().Add("security", "refused without a call: " + why);
  return EFI_ACCESS_DENIED;
}

// Entries are only ever added to paths_, so the returned pointer stays valid as long as this
// object, even if the driver holds on to it after the call.
const EFI_DEVICE_PATH_PROTOCOL* BootManager::Keep(const std::vector<uint8_t>& path) {
  if (path.empty()) return nullptr;
  paths_.push_back(path);
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(paths_.back().data());
}

// Runs one question and records it. The call is guarded because a driver may halt or reset the
// platform instead of returning; such a call counts as EFI_ABORTED, and query.Exit tells it from a
// driver that returned that status itself.
EFI_STATUS BootManager::Ask(SecurityQuery query, const std::vector<uint8_t>& path,
                            const std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL*)>& call) {
  const EFI_DEVICE_PATH_PROTOCOL* file = Keep(path);
  query.Path = path.empty() ? "<none>" : DevicePathToText(path.data(), path.size());
  // An index rather than an iterator, because the trace grows during the call. The "security"
  // entry is added after the loop below, so a query never observes its own summary.
  size_t before = emu_.Trace().Entries().size();
  EFI_STATUS status = EFI_ABORTED;
  query.Exit = GuardedCallEx([&] { status = call(file); });
  if (query.Exit != GuardExit::Returned) status = EFI_ABORTED;
  query.Status = status;
  const auto& entries = emu_.Trace().Entries();
  for (size_t i = before; i < entries.size(); i++) {
    if (entries[i].Kind != kind::Boot) query.Observed.push_back(entries[i].Kind + ": " + entries[i].Text);
  }
  std::string text = query.Action + " " + query.Path;
  if (!query.Label.empty()) text += " [" + query.Label + "]";
  emu_.Trace().Add("security", text + " -> " + StatusName(status));
  queries_.push_back(std::move(query));
  return status;
}

EFI_STATUS BootManager::LoadImage(const std::vector<uint8_t>& path, const std::vector<uint8_t>& image,
                                  bool bootPolicy, std::string label) {
  bool known = false;
  for (const auto& k : images_) known = known || k.Path == path;
  if (!known) images_.push_back({path, image, label});
  auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(emu_, kSecurity2Guid);
  if (security2 == nullptr) return EFI_NOT_FOUND;
  std::vector<uint8_t> buffer = image;
  const std::string unusable = Unusable("EFI_SECURITY2_ARCH_PROTOCOL", security2, "FileAuthentication",
                                        reinterpret_cast<const void*>(security2->FileAuthentication));
  return Ask(Query("load", std::move(label)), path, [&](const EFI_DEVICE_PATH_PROTOCOL* file) {
    if (!unusable.empty()) return Refuse(unusable);
    return TimedCall(emu_.Timeline(), security2, "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication", [&] {
      return security2->FileAuthentication(security2, file, buffer.data(), buffer.size(), bootPolicy ? TRUE : FALSE);
    });
  });
}

EFI_STATUS BootManager::Connect(const std::vector<uint8_t>& path, std::string label) {
  auto* security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(emu_, kSecurity2Guid);
  if (security2 == nullptr) return EFI_NOT_FOUND;
  const std::string unusable = Unusable("EFI_SECURITY2_ARCH_PROTOCOL", security2, "FileAuthentication",
                                        reinterpret_cast<const void*>(security2->FileAuthentication));
  return Ask(Query("connect", std::move(label)), path, [&](const EFI_DEVICE_PATH_PROTOCOL* file) {
    if (!unusable.empty()) return Refuse(unusable);
    return TimedCall(emu_.Timeline(), security2, "EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication",
                     [&] { return security2->FileAuthentication(security2, file, nullptr, 0, FALSE); });
  });
}

EFI_STATUS BootManager::AuthenticationState(UINT32 authenticationStatus, const std::vector<uint8_t>& path,
                                            std::string label) {
  auto* security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(emu_, kSecurityGuid);
  if (security == nullptr) return EFI_NOT_FOUND;
  const std::string unusable = Unusable("EFI_SECURITY_ARCH_PROTOCOL", security, "FileAuthenticationState",
                                        reinterpret_cast<const void*>(security->FileAuthenticationState));
  return Ask(Query("state", std::move(label)), path, [&](const EFI_DEVICE_PATH_PROTOCOL* file) {
    if (!unusable.empty()) return Refuse(unusable);
    return TimedCall(emu_.Timeline(), security, "EFI_SECURITY_ARCH_PROTOCOL.FileAuthenticationState",
                     [&] { return security->FileAuthenticationState(security, authenticationStatus, file); });
  });
}

// The limit ends the walk if the protocol never reports an error.
std::vector<DeferredImage> BootManager::DeferredImages(size_t limit) {
  std::vector<DeferredImage> list;
  auto* deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(emu_, kDeferredGuid);
  if (deferred == nullptr) return list;
  for (UINTN index = 0; index < limit; index++) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    VOID* image = nullptr;
    UINTN size = 0;
    BOOLEAN bootOption = FALSE;
    if (EFI_ERROR(deferred->GetImageInfo(deferred, index, &path, &image, &size, &bootOption))) break;
    // The path belongs to the driver, so its bytes are copied; RetryDeferredImages compares them
    // with the remembered paths.
    size_t pathSize = DevicePathSize(path);
    const auto* bytes = reinterpret_cast<const uint8_t*>(path);
    list.push_back({DevicePathToText(path), bootOption != FALSE, std::vector<uint8_t>(bytes, bytes + pathSize)});
  }
  return list;
}

size_t BootManager::RetryDeferredImages() {
  size_t retried = 0;
  // The list is complete before the first retry, so loads that change the driver's deferred list
  // do not disturb the walk. Entries whose path was never loaded through LoadImage are skipped,
  // and the count covers attempts, whatever their status.
  for (const DeferredImage& entry : DeferredImages()) {
    for (const auto& known : images_) {
      if (known.Path == entry.PathBytes) {
        KnownImage copy = known;
        LoadImage(copy.Path, copy.Image, entry.BootOption, copy.Label);
        retried++;
        break;
      }
    }
  }
  return retried;
}

}  // namespace emu
