// The platform's device connect policy component (DEVICE_CONNECT_POLICY_PROTOCOL). Absent until
// Install; answers by rules on the leading bytes of the path asked about, first rule first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/DeviceConnectPolicy.h"

namespace emu {

class Emulator;

class ConnectPolicyComponent {
 public:
  explicit ConnectPolicyComponent(Emulator& emu);
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }

  // Paths whose nodes start with `prefix` (a path with its end node; the end node is not compared)
  // get `status` and `policy`. Paths no rule matches get the default (EFI_SUCCESS, policy 0).
  void AddRule(const std::vector<uint8_t>& prefix, EFI_STATUS status, UINT32 policy);
  void SetDefault(EFI_STATUS status, UINT32 policy);
  // Answers without writing the caller's policy value (a component that has nothing to say).
  void LeavePolicyUnwritten(bool leave = true) { leavePolicyUnwritten_ = leave; }
  // The paths asked about, as text, in order.
  const std::vector<std::string>& Queries() const { return queries_; }

 private:
  struct Rule {
    std::vector<uint8_t> Prefix;
    EFI_STATUS Status;
    UINT32 Policy;
  };
  struct Block {
    DEVICE_CONNECT_POLICY_PROTOCOL Protocol;
    ConnectPolicyComponent* Owner;
  };
  static EFI_STATUS EFIAPI Reserved();
  static EFI_STATUS EFIAPI GetDevicePolicy(DEVICE_CONNECT_POLICY_PROTOCOL* This,
                                           const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* Policy);
  Emulator& emu_;
  Block block_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Rule> rules_;
  EFI_STATUS defaultStatus_ = EFI_SUCCESS;
  UINT32 defaultPolicy_ = 0;
  bool leavePolicyUnwritten_ = false;
  std::vector<std::string> queries_;
};

}  // namespace emu
