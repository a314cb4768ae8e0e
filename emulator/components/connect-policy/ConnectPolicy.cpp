/*
 * Answers device connect policy queries from a rule list: a query walks the rules in the order
 * they were added, takes the first one whose bytes begin the path, and otherwise falls back to the
 * defaults. Rules and defaults are read at query time, so they can change after Install as well.
 * Each query that passes the pointer checks is recorded as text and traced.
 */
#include "emulator/components/connect-policy/ConnectPolicy.h"

#include <cstring>

#include "emulator/components/devices/DevicePathBuilder.h"
#include "emulator/core/Emulator.h"

namespace emu {

namespace {
constexpr EFI_GUID kConnectPolicyGuid = DEVICE_CONNECT_POLICY_PROTOCOL_GUID;
}

ConnectPolicyComponent::ConnectPolicyComponent(Emulator& emu) : emu_(emu) {
  block_.Protocol.Reserved = &ConnectPolicyComponent::Reserved;
  block_.Protocol.GetDevicePolicy = &ConnectPolicyComponent::GetDevicePolicy;
  block_.Owner = this;
  RegisterGuidName(kConnectPolicyGuid, "DEVICE_CONNECT_POLICY_PROTOCOL");
}

EFI_STATUS ConnectPolicyComponent::Install() {
  return emu_.InstallProtocolInterface(&handle_, &kConnectPolicyGuid, EFI_NATIVE_INTERFACE, &block_.Protocol);
}

void ConnectPolicyComponent::AddRule(const std::vector<uint8_t>& prefix, EFI_STATUS status, UINT32 policy) {
  size_t size = DevicePathSize(prefix.data(), prefix.size());
  // Cuts the 4-byte end node so the rule also covers deeper paths: a 22-byte prefix path keeps 18
  // bytes. A size below 4 leaves an empty prefix, which matches paths of 4 bytes or more.
  std::vector<uint8_t> nodes(prefix.begin(), prefix.begin() + (size >= 4 ? size - 4 : 0));
  rules_.push_back({std::move(nodes), status, policy});
}

void ConnectPolicyComponent::SetDefault(EFI_STATUS status, UINT32 policy) {
  defaultStatus_ = status;
  defaultPolicy_ = policy;
}

EFI_STATUS EFIAPI ConnectPolicyComponent::Reserved() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ConnectPolicyComponent::GetDevicePolicy(DEVICE_CONNECT_POLICY_PROTOCOL* This,
                                                          const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* Policy) {
  if (This == nullptr || Policy == nullptr) return EFI_INVALID_PARAMETER;
  // Protocol must stay the first member of Block, or This would no longer be the address of the
  // Block.
  auto* self = reinterpret_cast<Block*>(This)->Owner;
  size_t size = DevicePathSize(DevicePath);
  std::string text = DevicePathToText(DevicePath);
  self->queries_.push_back(text);
  EFI_STATUS status = self->defaultStatus_;
  UINT32 policy = self->defaultPolicy_;
  for (const Rule& rule : self->rules_) {
    // The extra 4 bytes are the end node; the size test comes first so the compare stays inside
    // the path.
    if (size >= rule.Prefix.size() + 4 && std::memcmp(DevicePath, rule.Prefix.data(), rule.Prefix.size()) == 0) {
      status = rule.Status;
      policy = rule.Policy;
      break;
    }
  }
  if (self->leavePolicyUnwritten_) {
    self->emu_.Trace().Add("connect-policy", text + " -> " + StatusName(status) + " policy unwritten");
    return status;
  }
  *Policy = policy;
  self->emu_.Trace().Add("connect-policy", text + " -> " + StatusName(status) + " policy " + std::to_string(policy));
  return status;
}

}  // namespace emu
