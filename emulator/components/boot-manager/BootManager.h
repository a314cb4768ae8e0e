// The boot manager and DXE core as the security architecture protocols see them: image loads
// (FileAuthentication with the image buffer), connects (without one), authentication-state
// questions, and the retry of deferred images through EFI_DEFERRED_IMAGE_LOAD_PROTOCOL after
// End of DXE. Every question is traced (kind "security") with what the platform recorded during it.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Uefi/SystemTable.h"
#include "emulator/core/GuardedCall.h"

namespace emu {

class Emulator;

struct SecurityQuery {
  std::string Action;  // "load", "connect", "state"
  std::string Path;    // device path as text ("<none>" without one)
  std::string Label;   // the caller's name for the source, may be empty
  EFI_STATUS Status = EFI_SUCCESS;
  GuardExit Exit = GuardExit::Returned;
  // "kind: text" of every trace entry recorded during the call, other than boot-service calls.
  std::vector<std::string> Observed;
};

struct DeferredImage {
  std::string Path;
  bool BootOption = false;
  std::vector<uint8_t> PathBytes;
};

class BootManager {
 public:
  explicit BootManager(Emulator& emu);

  // Each returns the status the architecture protocol gave, EFI_NOT_FOUND when it is not installed.
  // An empty path passes File NULL.
  EFI_STATUS LoadImage(const std::vector<uint8_t>& path, const std::vector<uint8_t>& image, bool bootPolicy = false,
                       std::string label = {});
  EFI_STATUS Connect(const std::vector<uint8_t>& path, std::string label = {});
  EFI_STATUS AuthenticationState(UINT32 authenticationStatus, const std::vector<uint8_t>& path,
                                 std::string label = {});
  // Walks GetImageInfo from index 0 until it reports EFI_NOT_FOUND (at most `limit` entries).
  std::vector<DeferredImage> DeferredImages(size_t limit = 4096);
  // Loads every listed deferred image again with the image bytes of its first load; returns the
  // number retried.
  size_t RetryDeferredImages();

  const std::vector<SecurityQuery>& Queries() const { return queries_; }

 private:
  EFI_STATUS Ask(SecurityQuery query, const std::vector<uint8_t>& path, const std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL*)>& call);
  const EFI_DEVICE_PATH_PROTOCOL* Keep(const std::vector<uint8_t>& path);
  // A security protocol a driver left unusable: traced, EFI_ACCESS_DENIED, nothing called.
  EFI_STATUS Refuse(const std::string& why);

  Emulator& emu_;
  std::deque<std::vector<uint8_t>> paths_;  // the paths handed to the driver stay alive
  struct KnownImage {
    std::vector<uint8_t> Path;
    std::vector<uint8_t> Image;
    std::string Label;
  };
  std::vector<KnownImage> images_;
  std::vector<SecurityQuery> queries_;
};

}  // namespace emu
