// The variable store behind GetVariable, SetVariable, GetNextVariableName and QueryVariableInfo.
#include <cstring>

#include "emulator/core/State.h"

namespace emu {
namespace {

// Longest accepted name in CHAR16 units, terminator not counted.
constexpr size_t kMaxNameChars = 1024;

// An exact comparison, so names that differ in case are different variables.
bool SameName(std::u16string_view a, std::u16string_view b) { return a == b; }

}  // namespace

// Searches hidden variables too; callers acting for an image apply VarVisible themselves. The
// pointer leads into the Vars vector, so adding or erasing a record invalidates it.
VariableRecord* Emulator::State::FindVar(std::u16string_view name, const EFI_GUID& guid) {
  for (auto& v : Vars)
    if (SameName(v.Name, name) && GuidEqual(v.Guid, guid)) return &v;
  return nullptr;
}

// The first match in list order wins. A fault without a GUID applies to its name under every GUID,
// so placed early it hides a more specific one behind it.
const VariableFault* Emulator::State::MatchFault(const std::vector<VariableFault>& faults, std::u16string_view name,
                                                 const EFI_GUID& guid) const {
  for (auto& f : faults)
    if (SameName(f.Name, name) && (!f.Guid || GuidEqual(*f.Guid, guid))) return &f;
  return nullptr;
}

// After ExitBootServices only variables with runtime access exist for the callers.
bool Emulator::State::VarVisible(const VariableRecord& v) const {
  return !Exited || (v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Each variable costs its name with terminator plus its data: a 4-character name with 8 data bytes
// counts (4 + 1) * 2 + 8 = 18. SetVariable repeats this formula for its quota check, so the two
// must change together.
uint64_t Emulator::State::VarStorageUsed() const {
  uint64_t used = 0;
  for (auto& v : Vars) used += (v.Name.size() + 1) * sizeof(CHAR16) + v.Data.size();
  return used;
}

EFI_STATUS Emulator::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                 VOID* data) {
  auto& s = *s_;
  const size_t length = name ? BoundedStrLen16(name, kMaxNameChars + 1) : 0;
  const std::u16string_view view(name ? name : u"", length);
  std::string text = "GetVariable " + ToUtf8(view) + " " + s.G(guid) + " size=" +
                     (dataSize ? std::to_string(*dataSize) : std::string("NULL"));
  const UINTN requested = dataSize ? *dataSize : 0;
  EFI_STATUS status = EFI_SUCCESS;
  const VariableFault* fault = nullptr;
  if (!name || !guid || !dataSize || length == 0 || length > kMaxNameChars) {
    status = EFI_INVALID_PARAMETER;
  } else if ((fault = s.MatchFault(s.ReadFaults, view, *guid))) {
    status = fault->Status;
    s.Log.Add(kind::Fault, "GetVariable " + ToUtf8(view) + " made to return " + StatusName(status));
  } else if (VariableRecord* v = s.FindVar(view, *guid); v && s.VarVisible(*v)) {
    if (*dataSize < v->Data.size()) {
      status = EFI_BUFFER_TOO_SMALL;
    } else if (!data) {
      status = EFI_INVALID_PARAMETER;
    } else {
      std::memcpy(data, v->Data.data(), v->Data.size());
    }
    if (status != EFI_INVALID_PARAMETER) {
      *dataSize = v->Data.size();
      if (attributes) *attributes = v->Attributes;
    }
  } else {
    status = EFI_NOT_FOUND;
  }
  text += " -> " + StatusName(status);
  std::vector<TraceField> fields{{"service", std::string("GetVariable")}, {"name", ToUtf8(view)}, {"guid", guid ? GuidToString(*guid) : std::string()}};
  if (dataSize) fields.push_back({"buffer_size", uint64_t(requested)});
  fields.push_back({"status", StatusName(status)});
  if ((status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) && !fault) {
    text += " " + std::to_string(*dataSize);
    fields.push_back({"size", uint64_t(*dataSize)});
  }
  s.Log.Add(kind::Variable, std::move(text), std::move(fields));
  return status;
}

EFI_STATUS Emulator::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  auto& s = *s_;
  EFI_STATUS status = EFI_SUCCESS;
  std::string found;
  if (!nameSize || !name || !guid) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // The name passed in must end within the buffer the caller says it has.
    const size_t maxChars = *nameSize / sizeof(CHAR16);
    const size_t length = BoundedStrLen16(name, maxChars);
    if (length == maxChars) {
      status = EFI_INVALID_PARAMETER;
    } else {
      size_t next = 0;
      if (length != 0) {
        const std::u16string_view current(name, length);
        next = s.Vars.size() + 1;
        for (size_t i = 0; i < s.Vars.size(); ++i)
          if (SameName(s.Vars[i].Name, current) && GuidEqual(s.Vars[i].Guid, *guid) && s.VarVisible(s.Vars[i]))
            next = i + 1;
      }
      while (next < s.Vars.size() && !s.VarVisible(s.Vars[next])) ++next;
      if (next > s.Vars.size()) {
        status = EFI_INVALID_PARAMETER;
      } else if (next == s.Vars.size()) {
        status = EFI_NOT_FOUND;
      } else {
        const VariableRecord& v = s.Vars[next];
        const UINTN needed = (v.Name.size() + 1) * sizeof(CHAR16);
        if (*nameSize < needed) {
          status = EFI_BUFFER_TOO_SMALL;
        } else {
          std::memcpy(name, v.Name.c_str(), needed);
          *guid = v.Guid;
          found = ToUtf8(v.Name);
        }
        *nameSize = needed;
      }
    }
  }
  s.Log.Add(kind::Variable, "GetNextVariableName -> " + StatusName(status) + (found.empty() ? "" : " " + found),
            {{"service", std::string("GetNextVariableName")}, {"status", StatusName(status)}});
  if (!found.empty()) s.Log.Last()->Set("name", found);
  return status;
}

EFI_STATUS Emulator::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                 const VOID* data) {
  auto& s = *s_;
  const size_t length = name ? BoundedStrLen16(name, kMaxNameChars + 1) : 0;
  const std::u16string_view view(name ? name : u"", length);
  std::string text = "SetVariable " + ToUtf8(view) + " " + s.G(guid) + " attr=" + Hex(attributes) +
                     " size=" + std::to_string(dataSize);
  EFI_STATUS status = EFI_SUCCESS;
  const bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool erase = !append && (dataSize == 0 || (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                                  EFI_VARIABLE_RUNTIME_ACCESS)) == 0);
  VariableRecord* existing = nullptr;
  if (!name || !guid || length == 0 || length > kMaxNameChars || (dataSize && !data)) {
    status = EFI_INVALID_PARAMETER;
  } else if (const VariableFault* fault = s.MatchFault(s.WriteFaults, view, *guid)) {
    status = fault->Status;
    s.Log.Add(kind::Fault, "SetVariable " + ToUtf8(view) + " made to return " + StatusName(status));
  } else if (!erase && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    status = EFI_INVALID_PARAMETER;
  } else if (s.Exited && !erase &&
             (stored & (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE)) !=
                 (EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_NON_VOLATILE)) {
    // After ExitBootServices only non-volatile runtime variables can still be written.
    status = EFI_INVALID_PARAMETER;
  } else if (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
    status = EFI_UNSUPPORTED;
  } else if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
    // Authenticated writes need a signed descriptor this store cannot verify.
    status = EFI_SECURITY_VIOLATION;
  } else {
    existing = s.FindVar(view, *guid);
    if (existing && !s.VarVisible(*existing)) existing = nullptr;
    bool readOnly = false;
    for (auto& [n, g] : s.ReadOnlyVars)
      if (SameName(n, view) && GuidEqual(g, *guid)) readOnly = true;
    if (readOnly) {
      status = EFI_WRITE_PROTECTED;
    } else if (erase) {
      if (!existing) {
        status = EFI_NOT_FOUND;
      } else if (dataSize == 0 && (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) &&
                 stored != existing->Attributes) {
        // Deleting by size 0 names the variable's own attributes; attributes without access bits
        // delete whatever is stored.
        status = EFI_INVALID_PARAMETER;
      } else if (s.Exited && !(existing->Attributes & EFI_VARIABLE_NON_VOLATILE)) {
        status = EFI_WRITE_PROTECTED;  // volatile runtime variables are read-only after ExitBootServices
      } else {
        s.Vars.erase(s.Vars.begin() + (existing - s.Vars.data()));
      }
    } else if (existing && existing->Attributes != stored) {
      status = EFI_INVALID_PARAMETER;
    } else {
      const uint64_t oldSize = existing ? (existing->Name.size() + 1) * sizeof(CHAR16) + existing->Data.size() : 0;
      const uint64_t newData = append && existing ? existing->Data.size() + dataSize : dataSize;
      const uint64_t newSize = (length + 1) * sizeof(CHAR16) + newData;
      if (newData > s.MaxVarSize || s.VarStorageUsed() - oldSize + newSize > s.MaxVarStorage) {
        status = EFI_OUT_OF_RESOURCES;
      } else if (append && dataSize == 0) {
        // Nothing to add.
      } else {
        auto* bytes = static_cast<const uint8_t*>(data);
        if (existing && append) {
          existing->Data.insert(existing->Data.end(), bytes, bytes + dataSize);
        } else if (existing) {
          existing->Data.assign(bytes, bytes + dataSize);
        } else {
          s.Vars.push_back(
              VariableRecord{std::u16string(view), *guid, stored, std::vector<uint8_t>(bytes, bytes + dataSize)});
        }
      }
    }
  }
  text += " -> " + StatusName(status);
  s.Log.Add(kind::Variable, std::move(text),
            {{"service", std::string("SetVariable")},
             {"name", ToUtf8(view)},
             {"guid", guid ? GuidToString(*guid) : std::string()},
             {"attributes", uint64_t(attributes)},
             {"size", uint64_t(dataSize)},
             {"status", StatusName(status)}});
  return status;
}

EFI_STATUS Emulator::QueryVariableInfo(UINT32 attributes, UINT64* maximumVariableStorageSize,
                                       UINT64* remainingVariableStorageSize, UINT64* maximumVariableSize) {
  auto& s = *s_;
  EFI_STATUS status = EFI_SUCCESS;
  if (!maximumVariableStorageSize || !remainingVariableStorageSize || !maximumVariableSize || attributes == 0 ||
      ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))) {
    status = EFI_INVALID_PARAMETER;
  } else {
    *maximumVariableStorageSize = s.MaxVarStorage;
    *remainingVariableStorageSize = s.MaxVarStorage - std::min(s.MaxVarStorage, s.VarStorageUsed());
    *maximumVariableSize = s.MaxVarSize;
  }
  s.Log.Add(kind::Variable, "QueryVariableInfo " + Hex(attributes) + " -> " + StatusName(status),
            {{"service", std::string("QueryVariableInfo")}, {"attributes", uint64_t(attributes)}, {"status", StatusName(status)}});
  return status;
}

void Emulator::PutVariable(std::u16string_view name, const EFI_GUID& guid, UINT32 attributes,
                           std::vector<uint8_t> data) {
  auto& s = *s_;
  s.Log.Add(kind::Variable,
            "put " + ToUtf8(name) + " " + GuidName(guid) + " attr=" + Hex(attributes) + " size=" + std::to_string(data.size()),
            {{"service", std::string("put")},
             {"name", ToUtf8(name)},
             {"guid", GuidToString(guid)},
             {"attributes", uint64_t(attributes)},
             {"size", uint64_t(data.size())}});
  if (VariableRecord* v = s.FindVar(name, guid)) {
    v->Attributes = attributes;
    v->Data = std::move(data);
  } else {
    s.Vars.push_back(VariableRecord{std::u16string(name), guid, attributes, std::move(data)});
  }
}

void Emulator::SetVariableReadOnly(std::u16string_view name, const EFI_GUID& guid, bool readOnly) {
  auto& list = s_->ReadOnlyVars;
  // Removing before adding keeps at most one entry per name and GUID, so a single call with false
  // lifts the protection however often it was set.
  std::erase_if(list, [&](const auto& e) { return SameName(e.first, name) && GuidEqual(e.second, guid); });
  if (readOnly) list.emplace_back(std::u16string(name), guid);
}

// Returns a copy that later changes to the store cannot invalidate. Visibility is ignored, so
// variables hidden from images after ExitBootServices are found too.
std::optional<VariableRecord> Emulator::FindVariable(std::u16string_view name, const EFI_GUID& guid) const {
  if (VariableRecord* v = s_->FindVar(name, guid)) return *v;
  return std::nullopt;
}

std::vector<VariableRecord> Emulator::Variables() const { return s_->Vars; }

// Takes effect for later writes; variables already stored stay even if they exceed the new limits.
void Emulator::SetVariableLimits(uint64_t maximumStorage, uint64_t maximumVariableSize) {
  s_->MaxVarStorage = maximumStorage;
  s_->MaxVarSize = maximumVariableSize;
}

}  // namespace emu
