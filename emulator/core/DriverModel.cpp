// ConnectController and DisconnectController over the drivers' EFI_DRIVER_BINDING_PROTOCOL
// instances: which drivers manage a controller and its children follows from the open records
// (BY_DRIVER and BY_CHILD_CONTROLLER), as in a DXE core.
//
// These walks call into drivers (Supported, Start, Stop), so each keeps its lists in fixed arrays:
// a halt inside a driver unwinds past the frame without running destructors (see State.h).
#include <algorithm>

#include "Protocol/DriverBinding.h"
#include "emulator/core/State.h"

namespace emu {
namespace {

EFI_DRIVER_BINDING_PROTOCOL* BindingOn(const HandleObj* h) {
  InterfaceObj* i = h ? h->Find(gEfiDriverBindingProtocolGuid) : nullptr;
  return i ? static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(i->Interface) : nullptr;
}

bool Holds(EFI_HANDLE* list, size_t count, EFI_HANDLE h) { return std::find(list, list + count, h) != list + count; }

}  // namespace

// The bindings to try, in order: those of the caller's list first, then every other by Version,
// highest first (installation order among equals).
static size_t CollectBindings(const Emulator::State& s, EFI_HANDLE* drivers, EFI_DRIVER_BINDING_PROTOCOL** out) {
  size_t count = 0;
  auto add = [&](EFI_DRIVER_BINDING_PROTOCOL* b) {
    if (b && count < kMaxDriverBindings && std::find(out, out + count, b) == out + count) out[count++] = b;
  };
  for (EFI_HANDLE* d = drivers; d && *d; ++d) add(BindingOn(s.FindHandle(*d)));
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> all;
  for (HandleObj* h : s.HandlesWith(gEfiDriverBindingProtocolGuid))
    if (EFI_DRIVER_BINDING_PROTOCOL* b = BindingOn(h)) all.push_back(b);
  std::stable_sort(all.begin(), all.end(),
                   [](const EFI_DRIVER_BINDING_PROTOCOL* a, const EFI_DRIVER_BINDING_PROTOCOL* b) {
                     return a->Version > b->Version;
                   });
  for (EFI_DRIVER_BINDING_PROTOCOL* b : all) add(b);
  return count;
}

// Agents holding a protocol of the controller BY_DRIVER (only `driver` when given).
static size_t DriversOf(const Emulator::State& s, EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE* out) {
  size_t count = 0;
  HandleObj* h = s.FindHandle(controller);
  if (!h) return 0;
  for (auto& p : h->Protocols)
    for (const OpenEntry& open : p->Opens) {
      if (!(open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) || Holds(out, count, open.Agent)) continue;
      if (driver && open.Agent != driver) {
        const EFI_DRIVER_BINDING_PROTOCOL* b = BindingOn(s.FindHandle(open.Agent));
        if (!b || b->ImageHandle != driver) continue;
      }
      if (count < kMaxDriverAgents) out[count++] = open.Agent;
    }
  return count;
}

// Child controllers made from the controller (by `agent` only, when given).
static size_t ChildrenOf(const Emulator::State& s, EFI_HANDLE controller, EFI_HANDLE agent, EFI_HANDLE* out) {
  size_t count = 0;
  HandleObj* h = s.FindHandle(controller);
  if (!h) return 0;
  for (auto& p : h->Protocols)
    for (const OpenEntry& open : p->Opens)
      if (open.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && (!agent || open.Agent == agent) &&
          s.FindHandle(open.Controller) && !Holds(out, count, open.Controller) && count < kMaxChildren)
        out[count++] = open.Controller;
  return count;
}

EFI_STATUS Emulator::State::ConnectInternal(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                            EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive) {
  if (!FindHandle(controller)) return EFI_INVALID_PARAMETER;
  EFI_DRIVER_BINDING_PROTOCOL* bindings[kMaxDriverBindings];
  bool started[kMaxDriverBindings] = {};
  const size_t count = CollectBindings(*this, drivers, bindings);
  bool any = false;
  // Each pass starts the first driver that supports the controller; a pass that starts none ends it.
  for (bool again = true; again && FindHandle(controller);) {
    again = false;
    for (size_t k = 0; k < count && !again; ++k) {
      if (started[k]) continue;
      EFI_DRIVER_BINDING_PROTOCOL* b = bindings[k];
      const EFI_HANDLE caller = Owner;
      Owner = b->ImageHandle;
      EFI_STATUS status = b->Supported(b, controller, remaining);
      if (status == EFI_SUCCESS) {
        started[k] = true;
        status = b->Start(b, controller, remaining);
        again = !EFI_ERROR(status);
      }
      Owner = caller;
    }
    any |= again;
  }
  if (recursive) {
    EFI_HANDLE children[kMaxChildren];
    const size_t n = ChildrenOf(*this, controller, nullptr, children);
    for (size_t k = 0; k < n; ++k) ConnectInternal(children[k], nullptr, nullptr, true);
  }
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Emulator::State::DisconnectInternal(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (!FindHandle(controller) || (driver && !FindHandle(driver)) || (child && !FindHandle(child)))
    return EFI_INVALID_PARAMETER;
  EFI_HANDLE agents[kMaxDriverAgents];
  const size_t count = DriversOf(*this, controller, driver, agents);
  EFI_STATUS result = EFI_SUCCESS;
  for (size_t k = 0; k < count; ++k) {
    EFI_DRIVER_BINDING_PROTOCOL* b = BindingOn(FindHandle(agents[k]));
    if (!b) continue;
    EFI_HANDLE children[kMaxChildren];
    size_t n = ChildrenOf(*this, controller, agents[k], children);
    bool stopDriver = true;
    if (child) {
      // Only that child goes; the driver itself stops when it was the last one.
      if (!Holds(children, n, child)) continue;
      stopDriver = n == 1;
      children[0] = child;
      n = 1;
    }
    const EFI_HANDLE caller = Owner;
    Owner = b->ImageHandle;
    EFI_STATUS status = n ? b->Stop(b, controller, n, children) : EFI_SUCCESS;
    if (!EFI_ERROR(status) && stopDriver) status = b->Stop(b, controller, 0, nullptr);
    Owner = caller;
    if (EFI_ERROR(status)) result = EFI_DEVICE_ERROR;
  }
  return result;
}

}  // namespace emu
