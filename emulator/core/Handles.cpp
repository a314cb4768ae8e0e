// The handle database: protocol installation, lookup, open/close and protocol notifications.
#include <algorithm>
#include <cstring>

#include "emulator/core/State.h"

namespace emu {
namespace {

// Upper bound for walking a path whose real size is unknown: without an end node, the walk stops
// here instead of running on through memory.
constexpr size_t kMaxDevicePathBytes = 64 * 1024;

// The length is stored as two bytes, low byte first, and need not be aligned: bytes 0x2C, 0x01
// give 0x012C, which is 300.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* n) {
  return static_cast<UINT16>(n->Length[0] | (n->Length[1] << 8));
}

// Node offsets of a path up to (not including) its first end node; false when the path is
// malformed (short node, no end within the bound).
bool SplitPath(const EFI_DEVICE_PATH_PROTOCOL* path, std::vector<size_t>& nodeEnds) {
  auto* bytes = reinterpret_cast<const UINT8*>(path);
  size_t offset = 0;
  // The list receives the offset just past each node, so nodes of 12 and 6 bytes give {12, 18},
  // and the last element is the path's length without its end node. A path that starts with an end
  // node gives an empty list and still succeeds.
  nodeEnds.clear();
  while (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathBytes) {
    auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + offset);
    // The subtype is not looked at, so in a path with several instances only the first instance is
    // split.
    if (node->Type == END_DEVICE_PATH_TYPE) return true;
    const UINT16 length = NodeLength(node);
    // A length below the header size is refused, because a zero length would never advance the
    // offset and the loop would not end.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || offset + length > kMaxDevicePathBytes) return false;
    offset += length;
    nodeEnds.push_back(offset);
  }
  return false;
}

// The switch compares the whole value and does not test single bits, so the one accepted
// combination is BY_DRIVER with EXCLUSIVE (0x30). BY_HANDLE_PROTOCOL with GET_PROTOCOL (0x3) is
// bad although each is valid alone, and so is 0.
bool BadAttributes(UINT32 a) {
  switch (a) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return false;
    default:
      return true;
  }
}

}  // namespace

// ---- lookups ----

HandleObj* Emulator::State::FindHandle(EFI_HANDLE h) const {
  // Membership is tested on the pointer value before the cast, so a pointer this database did not
  // hand out is never dereferenced. A handle that has died is still in the set and is turned away
  // by its Alive flag.
  if (!h || !HandleSet.count(h)) return nullptr;
  auto* obj = static_cast<HandleObj*>(h);
  return obj->Alive ? obj : nullptr;
}

// Creates a handle with no protocols, which the caller must fill. Dead handles stay in the list,
// so its size plus one gives a number that has not been used before; the first handle gets 1.
HandleObj* Emulator::State::NewHandle() {
  auto h = std::make_unique<HandleObj>();
  h->Number = HandleList.size() + 1;
  HandleObj* raw = h.get();
  HandleSet.insert(raw);
  HandleList.push_back(std::move(h));
  return raw;
}

// Finds the entry of a GUID or creates it. The entry is allocated on its own, so its address stays
// the same when the map grows; interfaces and registrations keep that pointer, and
// ProtocolsPerHandle hands out the address of its Guid.
ProtocolEntry* Emulator::State::Entry(const EFI_GUID& g) {
  auto& slot = ProtocolDb[g];
  if (!slot) {
    slot = std::make_unique<ProtocolEntry>();
    slot->Guid = g;
  }
  return slot.get();
}

Registration* Emulator::State::FindRegistration(const void* r) const {
  // As in FindHandle, the key comes from the caller and is checked against the set before it is
  // dereferenced.
  if (!r || !RegistrationSet.count(r)) return nullptr;
  auto* reg = static_cast<Registration*>(const_cast<void*>(r));
  return reg->Alive ? reg : nullptr;
}

// Returns live handles in the order their interface was installed, not the order the handles were
// created: if handle 1 got the protocol at sequence 5 and handle 2 at sequence 3, the result is 2,
// 1. Sequence numbers are unique, so the sort never falls back on comparing pointers.
std::vector<HandleObj*> Emulator::State::HandlesWith(const EFI_GUID& g) const {
  std::vector<std::pair<uint64_t, HandleObj*>> found;
  for (auto& h : HandleList)
    if (h->Alive)
      if (InterfaceObj* i = h->Find(g)) found.emplace_back(i->InstallSequence, h.get());
  std::sort(found.begin(), found.end());
  std::vector<HandleObj*> out;
  for (auto& [seq, h] : found) out.push_back(h);
  return out;
}

bool Emulator::IsHandle(EFI_HANDLE handle) const { return s_->FindHandle(handle) != nullptr; }

uint64_t Emulator::HandleNumber(EFI_HANDLE handle) const {
  // Alive is not checked here, so a dead handle still reports its number. Null and unknown handles
  // give 0, which no handle has.
  return handle && s_->HandleSet.count(handle) ? static_cast<HandleObj*>(handle)->Number : 0;
}

std::vector<EFI_HANDLE> Emulator::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (auto& h : s_->HandleList)
    if (h->Alive) out.push_back(h.get());
  return out;
}

std::vector<EFI_GUID> Emulator::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (HandleObj* h = s_->FindHandle(handle))
    for (auto& p : h->Protocols) out.push_back(p->Entry->Guid);
  return out;
}

// ---- notifications ----

void Emulator::State::NotifyInstalled(HandleObj* h, InterfaceObj* i) {
  for (Registration* r : i->Entry->Registrations) {
    // A reinstall moves the handle to the back, as it moves to the back of the protocol's list.
    r->Queue.erase(std::remove(r->Queue.begin(), r->Queue.end(), h), r->Queue.end());
    r->Queue.push_back(h);
    // The event is signalled once for each registration. The public install services call
    // DispatchAboveCurrent after they have finished their own work.
    SignalInternal(r->Event);
  }
}

// Keeps the rule that a queued handle still carries the protocol. LocateProtocol relies on it, as
// it uses the result of Find on the front handle without a null check.
void Emulator::State::DropFromQueues(HandleObj* h, const EFI_GUID& g) {
  // Uses find and not Entry, so that a GUID nobody has used does not gain an entry here.
  auto it = ProtocolDb.find(g);
  if (it == ProtocolDb.end()) return;
  for (Registration* r : it->second->Registrations)
    r->Queue.erase(std::remove(r->Queue.begin(), r->Queue.end(), h), r->Queue.end());
}

// The object is only marked dead and stays in HandleList and HandleSet, so a stale handle held by
// an image can still be recognized and refused.
void Emulator::State::KillIfEmpty(HandleObj* h) {
  if (h->Protocols.empty()) h->Alive = false;
}

// ---- install / uninstall ----

EFI_STATUS Emulator::State::InstallOne(EFI_HANDLE* handle, const EFI_GUID* protocol, VOID* interface) {
  if (!handle || !protocol) return EFI_INVALID_PARAMETER;
  HandleObj* h = nullptr;
  if (*handle) {
    h = FindHandle(*handle);
    // An unknown or dead handle is an error; only a null handle asks for a new one.
    if (!h) return EFI_INVALID_PARAMETER;
    // A handle carries at most one interface for each GUID, which is why Find can identify an
    // interface by GUID alone.
    if (h->Find(*protocol)) return EFI_INVALID_PARAMETER;
  }
  // Created only after the checks, so a refused call leaves no empty handle behind.
  if (!h) h = NewHandle();
  auto i = std::make_unique<InterfaceObj>();
  i->Entry = Entry(*protocol);
  i->Interface = interface;
  // The counter is shared by all protocols and only rises, which puts the new interface last in
  // HandlesWith.
  i->InstallSequence = ++InstallSequence;
  i->Installer = Timeline.Running(Owner);
  InterfaceObj* raw = i.get();
  h->Protocols.push_back(std::move(i));
  *handle = h;
  // Comes last, when the interface is on the handle and the caller's handle variable is set, so
  // whatever the signal leads to finds the installation complete.
  NotifyInstalled(h, raw);
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                              EFI_INTERFACE_TYPE interfaceType, VOID* interface) {
  auto& s = *s_;
  size_t t = s.Begin("InstallProtocolInterface", (handle ? s.H(*handle) : "NULL") + " " + s.G(protocol));
  s.CheckTpl("InstallProtocolInterface", TPL_NOTIFY);
  EFI_STATUS status =
      interfaceType != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : s.InstallOne(handle, protocol, interface);
  s.End(t, status, status == EFI_SUCCESS ? "on " + s.H(*handle) : "");
  // Dispatched after End, so the call's result is recorded before the notifications that the
  // install signalled can run.
  s.DispatchAboveCurrent();
  return status;
}

// Asks every driver that holds the interface BY_DRIVER to let go of `handle` (DisconnectController);
// how many were asked. No core object with a destructor is alive across the calls into drivers.
size_t Emulator::State::DisconnectHolders(EFI_HANDLE handle, const EFI_GUID& protocol) {
  // The agents are copied before the first disconnect, because a stopping driver may close its
  // opens and so change the list being read. An agent with several BY_DRIVER opens, say for two
  // controllers, is asked once.
  EFI_HANDLE agents[kMaxDriverAgents];
  size_t count = 0;
  if (HandleObj* h = FindHandle(handle))
    if (InterfaceObj* i = h->Find(protocol))
      for (const OpenEntry& open : i->Opens)
        if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && count < kMaxDriverAgents &&
            std::find(agents, agents + count, open.Agent) == agents + count)
          agents[count++] = open.Agent;
  // The results are not looked at here. Callers check the open list afterwards to learn whether a
  // driver kept the interface.
  for (size_t k = 0; k < count; ++k) DisconnectInternal(handle, agents[k], nullptr);
  return count;
}

// Also counts opens that are EXCLUSIVE without BY_DRIVER. DisconnectHolders does not ask those
// agents to stop, so such an open blocks an uninstall until its agent closes it.
bool Emulator::State::HeldByDriver(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  HandleObj* h = FindHandle(handle);
  InterfaceObj* i = h ? h->Find(protocol) : nullptr;
  if (!i) return false;
  for (const OpenEntry& open : i->Opens)
    if (open.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return true;
  return false;
}

EFI_STATUS Emulator::State::UninstallOne(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface,
                                         bool keepHandle) {
  HandleObj* h = FindHandle(handle);
  if (!h || !protocol) return EFI_INVALID_PARAMETER;
  InterfaceObj* i = h->Find(*protocol);
  // The caller must name the installed interface pointer as well as the GUID. A null interface is
  // compared like any other value, so it matches only a protocol installed with null.
  if (!i || i->Interface != interface) return EFI_NOT_FOUND;
  // Drivers that opened it BY_DRIVER are asked to let go first; when one will not, the ones that
  // did are connected again and the interface stays.
  const size_t asked = DisconnectHolders(handle, *protocol);
  if (HeldByDriver(handle, *protocol)) {
    // With nobody asked, nothing was disconnected and there is nothing to connect again. This is
    // the case when a purely EXCLUSIVE open is what blocks the uninstall.
    if (asked) ConnectInternal(handle, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  // Looked up again because the drivers that ran during the disconnect may have removed this
  // interface or emptied the handle, which would leave the earlier pointers stale.
  h = FindHandle(handle);
  i = h ? h->Find(*protocol) : nullptr;
  if (!i || i->Interface != interface) return EFI_NOT_FOUND;
  DropFromQueues(h, *protocol);
  // Erasing destroys the InterfaceObj together with its open list, so opens such as GET_PROTOCOL
  // or BY_HANDLE_PROTOCOL neither block the removal nor outlive it.
  h->Protocols.erase(std::find_if(h->Protocols.begin(), h->Protocols.end(),
                                  [i](const std::unique_ptr<InterfaceObj>& p) { return p.get() == i; }));
  // UninstallMultiple passes keepHandle so that a handle losing its last protocol partway through
  // can still take the protocols back.
  if (!keepHandle) KillIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
  auto& s = *s_;
  size_t t = s.Begin("UninstallProtocolInterface", s.H(handle) + " " + s.G(protocol));
  s.CheckTpl("UninstallProtocolInterface", TPL_NOTIFY);
  EFI_STATUS status = s.UninstallOne(handle, protocol, interface, false);
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* oldInterface,
                                                VOID* newInterface) {
  auto& s = *s_;
  size_t t = s.Begin("ReinstallProtocolInterface", s.H(handle) + " " + s.G(protocol));
  s.CheckTpl("ReinstallProtocolInterface", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  HandleObj* h = s.FindHandle(handle);
  InterfaceObj* i = h && protocol ? h->Find(*protocol) : nullptr;
  if (!h || !protocol) {
    status = EFI_INVALID_PARAMETER;
  } else if (!i || i->Interface != oldInterface) {
    status = EFI_NOT_FOUND;
  } else {
    // The drivers on the old interface stop first; one that will not keeps it in place.
    const size_t asked = s.DisconnectHolders(handle, *protocol);
    // The drivers just asked to stop may have changed the handle, so both pointers are fetched
    // again before use.
    h = s.FindHandle(handle);
    i = h ? h->Find(*protocol) : nullptr;
    if (!i || i->Interface != oldInterface) {
      status = EFI_NOT_FOUND;
    } else if (s.HeldByDriver(handle, *protocol)) {
      if (asked) s.ConnectInternal(handle, nullptr, nullptr, true);
      status = EFI_ACCESS_DENIED;
    } else {
      // The InterfaceObj is changed in place and not replaced, so opens that do not block the
      // change, such as GET_PROTOCOL, stay recorded on it.
      i->Interface = newInterface;
      // A new sequence number moves the handle to the back of HandlesWith, just like a fresh
      // install.
      i->InstallSequence = ++s.InstallSequence;
      i->Installer = s.Timeline.Running(s.Owner);
      s.NotifyInstalled(h, i);
    }
  }
  s.End(t, status);
  s.DispatchAboveCurrent();
  // Drivers may now bind to the new interface.
  if (status == EFI_SUCCESS) s.ConnectInternal(handle, nullptr, nullptr, true);
  return status;
}

EFI_STATUS Emulator::State::InstallMultiple(EFI_HANDLE* handle, const std::pair<const EFI_GUID*, VOID*>* pairs,
                                            size_t count) {
  if (!handle) return EFI_INVALID_PARAMETER;
  // Kept for the failure path. When it is null, the first InstallOne writes a new handle into the
  // caller's variable and the later pairs go onto that same handle; on failure the variable goes
  // back to null.
  const EFI_HANDLE original = *handle;
  size_t done = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; done < count; ++done) {
    const EFI_GUID* g = pairs[done].first;
    if (g && GuidEqual(*g, kDevicePathProtocolGuid) && pairs[done].second) {
      // A device path that another handle already carries exactly is refused.
      auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(pairs[done].second);
      EFI_HANDLE other = nullptr;
      // The search moves the local path pointer past the longest match. If it lands on the end
      // node of the entire path, some handle carries exactly this path. A path with one more node
      // than any installed one stops at that node and is allowed.
      if (LocateDevicePathInternal(&kDevicePathProtocolGuid, &path, &other) == EFI_SUCCESS &&
          path->Type == END_DEVICE_PATH_TYPE && path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        status = EFI_ALREADY_STARTED;
        // Leaves done at the refused pair, as a failed InstallOne does, so the undo covers only
        // the pairs before it.
        break;
      }
    }
    status = InstallOne(handle, g, pairs[done].second);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // Undo what this call installed, newest first.
    HandleObj* h = FindHandle(*handle);
    // The test comes before the decrement, so the unsigned index is never used below zero: done =
    // 2 visits 1 and then 0, and done = 0 visits nothing. Removing the last protocol of a newly
    // made handle also marks that handle dead.
    for (size_t k = done; k-- > 0;)
      if (h) UninstallOne(h, pairs[k].first, pairs[k].second, false);
    *handle = original;
  }
  return status;
}

EFI_STATUS Emulator::State::UninstallMultiple(EFI_HANDLE handle, const std::pair<const EFI_GUID*, VOID*>* pairs,
                                              size_t count) {
  HandleObj* h = FindHandle(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  size_t done = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; done < count; ++done) {
    // The handle is kept even when it becomes empty, since a later pair may fail and the earlier
    // ones must then go back onto it.
    status = UninstallOne(handle, pairs[done].first, pairs[done].second, true);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // Put back what was removed; the handle was kept alive for that.
    for (size_t k = 0; k < done; ++k) {
      // InstallOne writes through its handle argument, so it gets a local copy. Each restored
      // interface is a new InterfaceObj with a new sequence number: it goes to the back of the
      // protocol's list and signals the registrations again.
      EFI_HANDLE again = h;
      InstallOne(&again, pairs[k].first, pairs[k].second);
    }
    // The status that stopped the loop is not passed on, so a missing interface (EFI_NOT_FOUND)
    // and one held by a driver (EFI_ACCESS_DENIED) look the same to the caller.
    return EFI_INVALID_PARAMETER;
  }
  // Makes up for the check that keepHandle skipped on each pair, now that nothing can be rolled
  // back any more.
  KillIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::InstallMultipleProtocolInterfaces(EFI_HANDLE* handle,
                                                       const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  auto& s = *s_;
  EFI_STATUS status;
  {
    // The block ends the life of the argument string before the dispatch below. A notification may
    // be left by siglongjmp, which would skip destructors still pending in this frame.
    std::string args = handle ? s.H(*handle) : "NULL";
    for (auto& p : pairs) args += " " + s.G(p.first);
    size_t t = s.Begin("InstallMultipleProtocolInterfaces", std::move(args));
    s.CheckTpl("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
    const EFI_TPL old = s.Tpl;
    // The level stays at TPL_NOTIFY or above until all pairs are in, so notifications see the
    // whole set and not half of it. The maximum keeps a caller that is already higher from being
    // lowered: TPL_APPLICATION (4) becomes 16, TPL_HIGH_LEVEL (31) stays 31.
    s.Tpl = std::max<EFI_TPL>(old, TPL_NOTIFY);
    status = s.InstallMultiple(handle, pairs.data(), pairs.size());
    s.End(t, status, status == EFI_SUCCESS ? "on " + s.H(*handle) : "");
    s.Tpl = old;  // Dispatch below runs what the installation signalled
  }
  s.DispatchAboveCurrent();
  return status;
}

EFI_STATUS Emulator::UninstallMultipleProtocolInterfaces(
    EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  auto& s = *s_;
  std::string args = s.H(handle);
  for (auto& p : pairs) args += " " + s.G(p.first);
  size_t t = s.Begin("UninstallMultipleProtocolInterfaces", std::move(args));
  s.CheckTpl("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  EFI_STATUS status = s.UninstallMultiple(handle, pairs.data(), pairs.size());
  s.End(t, status);
  return status;
}

// ---- lookup services ----

EFI_STATUS Emulator::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  auto& s = *s_;
  size_t t = s.Begin("HandleProtocol", s.H(handle) + " " + s.G(protocol));
  s.CheckTpl("HandleProtocol", TPL_NOTIFY);
  // As the DXE core has it: an open BY_HANDLE_PROTOCOL on behalf of the core's own image.
  EFI_STATUS status =
      s.OpenInternal(handle, protocol, interface, s.CoreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  auto& s = *s_;
  size_t t = s.Begin("RegisterProtocolNotify", s.G(protocol));
  s.CheckTpl("RegisterProtocolNotify", TPL_NOTIFY);
  EventObj* e = s.FindEvent(event);
  // All arguments are checked before the registration is created, so a refused call leaves nothing
  // in the lists.
  if (!protocol || !e || !registration) {
    s.End(t, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  auto r = std::make_unique<Registration>();
  r->Entry = s.Entry(*protocol);
  r->Event = e;
  // A fresh registration first holds the handles that already carry the protocol.
  for (HandleObj* h : s.HandlesWith(*protocol)) r->Queue.push_back(h);
  // The registration is reachable in three ways: the entry's list lets NotifyInstalled find it,
  // RegistrationSet validates the key given to the caller, and Registrations owns it. The raw
  // pointers are taken before ownership moves, which leaves r null.
  r->Entry->Registrations.push_back(r.get());
  *registration = r.get();
  s.RegistrationSet.insert(r.get());
  s.Registrations.push_back(std::move(r));
  s.End(t, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::State::CollectHandles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                           std::vector<HandleObj*>& out, Registration** reg) {
  out.clear();
  *reg = nullptr;
  switch (type) {
    case AllHandles:
      // This search follows the order in which handles were created, unlike ByProtocol, which
      // follows the order of installation.
      for (auto& h : HandleList)
        if (h->Alive) out.push_back(h.get());
      break;
    case ByProtocol:
      if (!protocol) return EFI_INVALID_PARAMETER;
      out = HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      Registration* r = FindRegistration(key);
      if (!r) return EFI_INVALID_PARAMETER;
      *reg = r;
      // Gives at most one handle per call and leaves it in the queue. The caller pops it once it
      // has been delivered, so a buffer that is too small does not lose it.
      if (!r->Queue.empty()) out.push_back(r->Queue.front());
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Success therefore means at least one handle was found, and the callers never size a buffer for
  // zero handles.
  return out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Emulator::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                  UINTN* bufferSize, EFI_HANDLE* buffer) {
  auto& s = *s_;
  size_t t = s.Begin("LocateHandle", std::to_string(static_cast<int>(searchType)) + " " + s.G(protocol));
  s.CheckTpl("LocateHandle", TPL_NOTIFY);
  std::vector<HandleObj*> found;
  Registration* reg = nullptr;
  EFI_STATUS status = bufferSize ? s.CollectHandles(searchType, protocol, searchKey, found, &reg)
                                 : EFI_INVALID_PARAMETER;
  if (status == EFI_SUCCESS) {
    const UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // The size is checked before the buffer pointer, so a caller may ask for the size with 0 and a
    // null buffer. With 8-byte handles, three matches and a size of 16 give EFI_BUFFER_TOO_SMALL,
    // and the size is set to 24.
    if (needed > *bufferSize) {
      status = EFI_BUFFER_TOO_SMALL;
    } else if (!buffer) {
      status = EFI_INVALID_PARAMETER;
    } else {
      std::copy(found.begin(), found.end(), buffer);
      // A registration's handle is used up only here, after it was copied out. A size query or a
      // failed call returns the same handle again next time.
      if (reg) reg->Queue.pop_front();
    }
    *bufferSize = needed;
  }
  s.End(t, status, status == EFI_SUCCESS ? std::to_string(found.size()) + " handles" : "");
  return status;
}

EFI_STATUS Emulator::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol,
                                        VOID* searchKey, UINTN* noHandles, EFI_HANDLE** buffer) {
  auto& s = *s_;
  size_t t = s.Begin("LocateHandleBuffer", std::to_string(static_cast<int>(searchType)) + " " + s.G(protocol));
  s.CheckTpl("LocateHandleBuffer", TPL_NOTIFY);
  std::vector<HandleObj*> found;
  Registration* reg = nullptr;
  EFI_STATUS status = noHandles && buffer ? s.CollectHandles(searchType, protocol, searchKey, found, &reg)
                                          : EFI_INVALID_PARAMETER;
  if (status == EFI_SUCCESS) {
    VOID* memory = nullptr;
    // The array comes from the emulated pool and belongs to the caller from then on, who frees it
    // with FreePool.
    status = s.AllocatePoolInternal(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &memory);
    if (status == EFI_SUCCESS) {
      std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(memory));
      *buffer = static_cast<EFI_HANDLE*>(memory);
      *noHandles = found.size();
      // Popped only after the allocation succeeded, so running out of memory does not use up the
      // queued handle.
      if (reg) reg->Queue.pop_front();
    }
  }
  // The outputs are cleared on every failure where both pointers were given, so a caller that
  // ignores the status sees no handles and no buffer.
  if (EFI_ERROR(status) && noHandles && buffer) {
    *noHandles = 0;
    *buffer = nullptr;
  }
  s.End(t, status, status == EFI_SUCCESS ? std::to_string(found.size()) + " handles" : "");
  return status;
}

EFI_STATUS Emulator::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  auto& s = *s_;
  size_t t = s.Begin("LocateProtocol", s.G(protocol) + (registration ? " by registration" : ""));
  s.CheckTpl("LocateProtocol", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  if (!protocol || !interface) {
    status = EFI_INVALID_PARAMETER;
  } else {
    *interface = nullptr;
    if (registration) {
      Registration* r = s.FindRegistration(registration);
      // The key must have been registered for the same GUID, because the queued handle is searched
      // for that protocol just below.
      if (!r || !GuidEqual(r->Entry->Guid, *protocol)) {
        status = EFI_INVALID_PARAMETER;
      } else if (r->Queue.empty()) {
        status = EFI_NOT_FOUND;
      } else {
        *interface = r->Queue.front()->Find(*protocol)->Interface;
        // Each successful call takes one handle off the queue, so repeated calls walk through the
        // new installations until EFI_NOT_FOUND.
        r->Queue.pop_front();
      }
    } else {
      // Without a registration the interface installed earliest wins, and repeated calls give the
      // same one until it is removed or reinstalled.
      auto found = s.HandlesWith(*protocol);
      if (found.empty())
        status = EFI_NOT_FOUND;
      else
        *interface = found.front()->Find(*protocol)->Interface;
    }
  }
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::State::LocateDevicePathInternal(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                                     EFI_HANDLE* device) {
  if (!protocol || !devicePath || !*devicePath || !device) return EFI_INVALID_PARAMETER;
  std::vector<size_t> source, candidate;
  if (!SplitPath(*devicePath, source)) return EFI_INVALID_PARAMETER;
  // Length of the caller's path without its end node, so that the end node takes no part in the
  // prefix comparison.
  const size_t sourceBytes = source.empty() ? 0 : source.back();
  auto* src = reinterpret_cast<const UINT8*>(*devicePath);
  HandleObj* best = nullptr;
  size_t bestBytes = 0;
  for (HandleObj* h : HandlesWith(*protocol)) {
    InterfaceObj* dp = h->Find(kDevicePathProtocolGuid);
    // A handle qualifies only if it carries both the wanted protocol and a device path that is not
    // null.
    if (!dp || !dp->Interface) continue;
    auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(dp->Interface);
    if (!SplitPath(path, candidate)) continue;
    // An empty handle path has length 0 and so matches any source, but any longer match beats it.
    const size_t bytes = candidate.empty() ? 0 : candidate.back();
    // The handle's path must be a whole-node prefix of the source.
    if (bytes > sourceBytes || std::memcmp(path, src, bytes) != 0) continue;
    // The offsets were pushed in rising order, as binary_search needs. The empty path is let
    // through separately, since offset 0 is never in the list.
    if (!candidate.empty() && !std::binary_search(source.begin(), source.end(), bytes)) continue;
    // The longest match wins: matches of 12, 30 and 18 bytes select the one of 30. The strict
    // comparison keeps the handle installed earlier on a tie, and the test of best lets a match of
    // length 0 be taken at first.
    if (!best || bytes > bestBytes) {
      best = h;
      bestBytes = bytes;
    }
  }
  // On failure neither the caller's path pointer nor the device is changed.
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(src) + bestBytes);
  // The path pointer now stands at the part that was not matched: after 30 matched bytes of 42 it
  // points at the node at offset 30, and after a full match at the end node.
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath,
                                      EFI_HANDLE* device) {
  auto& s = *s_;
  size_t t = s.Begin("LocateDevicePath", s.G(protocol));
  s.CheckTpl("LocateDevicePath", TPL_NOTIFY);
  EFI_STATUS status = s.LocateDevicePathInternal(protocol, devicePath, device);
  s.End(t, status, status == EFI_SUCCESS ? "on " + s.H(*device) : "");
  return status;
}

// ---- open / close ----

EFI_STATUS Emulator::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                  EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes) {
  auto& s = *s_;
  size_t t = s.Begin("OpenProtocol", s.H(handle) + " " + s.G(protocol) + " " + Hex(attributes));
  s.CheckTpl("OpenProtocol", TPL_NOTIFY);
  EFI_STATUS status = s.OpenInternal(handle, protocol, interface, agentHandle, controllerHandle, attributes);
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::State::OpenInternal(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                         EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes) {
  HandleObj* h = FindHandle(handle);
  if (!h || !protocol || BadAttributes(attributes)) return EFI_INVALID_PARAMETER;
  // A test open reports only whether the protocol is present: it needs no interface pointer and
  // adds nothing to the open list.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (!interface) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  // The attributes that tie an open to a driver or child need live handles to name its holder. The
  // others accept any agent and controller, including null.
  const bool needsAgent = attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER |
                                        EFI_OPEN_PROTOCOL_EXCLUSIVE);
  const bool needsController = attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (needsAgent && !FindHandle(agentHandle)) return EFI_INVALID_PARAMETER;
  if (needsController && !FindHandle(controllerHandle)) return EFI_INVALID_PARAMETER;
  if (attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && controllerHandle == handle) return EFI_INVALID_PARAMETER;
  InterfaceObj* i = h->Find(*protocol);
  if (!i) return EFI_UNSUPPORTED;
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    bool otherDriver = false;
    // Looks for an open that conflicts with the request. Most outcomes are decided at the first
    // conflicting entry; only BY_DRIVER opens that an exclusive request may still displace let the
    // loop go on.
    for (auto& open : i->Opens) {
      const bool same = open.Agent == agentHandle;
      if (open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
        // EFI_ALREADY_STARTED is an error status, yet the agent still gets its interface, here and
        // in the BY_DRIVER case below.
        if (same && attributes == open.Attributes) *interface = i->Interface;
        return same && attributes == open.Attributes ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
      }
      if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        if (attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
          if (same) *interface = i->Interface;
          return same ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        }
        // Only requests with EXCLUSIVE get here, as a plain BY_DRIVER request has returned above.
        // The agent's own driver open does not count, so it is not a reason to disconnect anyone.
        otherDriver |= !same;
      }
    }
    if (otherDriver) {
      // An exclusive open asks the drivers on the interface to stop; one that will not keeps it.
      DisconnectHolders(handle, *protocol);
      // Stopping drivers may have removed the interface or changed its opens, so nothing found
      // before the disconnect is used after it.
      h = FindHandle(handle);
      i = h ? h->Find(*protocol) : nullptr;
      if (!i) return EFI_UNSUPPORTED;
      for (auto& open : i->Opens)
        if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && open.Agent != agentHandle) return EFI_ACCESS_DENIED;
    }
  }
  *interface = i->Interface;
  // Repeated opens by the same agent and controller with the same attributes share one entry: two
  // GET_PROTOCOL opens give a Count of 2. Different attributes make a separate entry.
  for (auto& open : i->Opens)
    if (open.Agent == agentHandle && open.Controller == controllerHandle && open.Attributes == attributes) {
      ++open.Count;
      return EFI_SUCCESS;
    }
  i->Opens.push_back(OpenEntry{agentHandle, controllerHandle, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS Emulator::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agentHandle,
                                   EFI_HANDLE controllerHandle) {
  auto& s = *s_;
  size_t t = s.Begin("CloseProtocol", s.H(handle) + " " + s.G(protocol));
  s.CheckTpl("CloseProtocol", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  HandleObj* h = s.FindHandle(handle);
  // A null controller is accepted, because opens such as those made by HandleProtocol are recorded
  // without one. One that is given must be a live handle.
  if (!h || !protocol || !s.FindHandle(agentHandle) || (controllerHandle && !s.FindHandle(controllerHandle))) {
    status = EFI_INVALID_PARAMETER;
  } else if (InterfaceObj* i = h->Find(*protocol)) {
    const size_t before = i->Opens.size();
    // Attributes and Count are not compared, so one close removes every open of this agent and
    // controller, even an entry with a Count of 2.
    std::erase_if(i->Opens, [&](const OpenEntry& o) {
      return o.Agent == agentHandle && o.Controller == controllerHandle;
    });
    // An unchanged size means that no entry matched, which is how closing something never opened
    // is told apart.
    if (i->Opens.size() == before) status = EFI_NOT_FOUND;
  } else {
    status = EFI_NOT_FOUND;
  }
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer, UINTN* entryCount) {
  auto& s = *s_;
  size_t t = s.Begin("OpenProtocolInformation", s.H(handle) + " " + s.G(protocol));
  s.CheckTpl("OpenProtocolInformation", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  HandleObj* h = s.FindHandle(handle);
  InterfaceObj* i = h && protocol ? h->Find(*protocol) : nullptr;
  if (!h || !protocol || !entryBuffer || !entryCount) {
    status = EFI_INVALID_PARAMETER;
  } else if (!i) {
    status = EFI_NOT_FOUND;
  } else {
    VOID* memory = nullptr;
    const size_t n = i->Opens.size();
    status = s.AllocatePoolInternal(EfiBootServicesData, n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &memory);
    if (status == EFI_SUCCESS) {
      auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(memory);
      // The entries are copied, so the caller's array is a snapshot that later opens and closes do
      // not change.
      for (size_t k = 0; k < n; ++k)
        out[k] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{i->Opens[k].Agent, i->Opens[k].Controller,
                                                     i->Opens[k].Attributes, i->Opens[k].Count};
      *entryBuffer = out;
      *entryCount = n;
    }
  }
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocolBuffer, UINTN* protocolBufferCount) {
  auto& s = *s_;
  size_t t = s.Begin("ProtocolsPerHandle", s.H(handle));
  s.CheckTpl("ProtocolsPerHandle", TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  HandleObj* h = s.FindHandle(handle);
  if (!h || !protocolBuffer || !protocolBufferCount) {
    status = EFI_INVALID_PARAMETER;
  } else {
    VOID* memory = nullptr;
    status = s.AllocatePoolInternal(EfiBootServicesData, h->Protocols.size() * sizeof(EFI_GUID*), &memory);
    if (status == EFI_SUCCESS) {
      auto* out = static_cast<EFI_GUID**>(memory);
      // The array holds pointers to the GUIDs inside the protocol entries, not copies. The caller
      // frees the array alone and must not free or write to the GUIDs.
      for (size_t k = 0; k < h->Protocols.size(); ++k) out[k] = &h->Protocols[k]->Entry->Guid;
      *protocolBuffer = out;
      *protocolBufferCount = h->Protocols.size();
    }
  }
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE* driverImageHandle,
                                       EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive) {
  auto& s = *s_;
  size_t t = s.Begin("ConnectController", s.H(controllerHandle) + (recursive ? " recursive" : ""));
  s.CheckTpl("ConnectController", TPL_NOTIFY);
  // The uninstall and reinstall paths call ConnectInternal directly, so the connects they cause do
  // not pass through this service's trace entry or TPL check.
  EFI_STATUS status = s.ConnectInternal(controllerHandle, driverImageHandle, remainingDevicePath, recursive);
  s.End(t, status);
  return status;
}

EFI_STATUS Emulator::DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle,
                                          EFI_HANDLE childHandle) {
  auto& s = *s_;
  size_t t = s.Begin("DisconnectController", s.H(controllerHandle) + " " + s.H(driverImageHandle) + " " +
                                                 s.H(childHandle));
  s.CheckTpl("DisconnectController", TPL_NOTIFY);
  // DisconnectHolders uses the same internal call, naming one agent and no child, to make a single
  // driver let go of a handle.
  EFI_STATUS status = s.DisconnectInternal(controllerHandle, driverImageHandle, childHandle);
  s.End(t, status);
  return status;
}

}  // namespace emu
