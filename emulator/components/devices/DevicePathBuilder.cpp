/*
 * Builds UEFI device paths as flat byte vectors and turns such bytes back into text. The typed
 * builder methods pack their fields in the order the node type demands and pass them to Node,
 * which adds the 4-byte header; bytes_ collects the nodes without a final end node until Build
 * adds one to a copy. DevicePathSize is the gatekeeper for reading: the copying constructor,
 * Append and DevicePathToText act on a path only after it has measured the nodes. The layouts
 * written by the builder methods and those read by NodeText must change together.
 */
#include "emulator/components/devices/DevicePathBuilder.h"

#include <cstdio>
#include <cstring>

#include "emulator/core/Emulator.h"

namespace emu {

namespace {
// Copies the object's bytes in host order, so on a little-endian host the uint32_t 1 becomes 01 00
// 00 00, the order device paths use. Pass only trivially copyable values without padding, since
// the bytes are taken exactly as they lie in memory.
template <typename T>
void Put(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// The longest result is "0x" plus 16 digits and the terminator, 19 bytes, so the buffer holds
// every 64-bit value.
std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
  return buffer;
}

// Nodes are packed back to back, so a field may lie at any address; copying through memcpy avoids
// an unaligned access. After a 6-byte Pci node, for example, the next node starts at an offset
// that is no multiple of 4.
template <typename T>
T Read(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// Expects a whole node of at least 4 bytes, which DevicePathToText ensures by measuring the path
// first. Each typed branch that reads fixed fields also demands enough data, so a known node that
// is too short falls through to the generic form: a PCI node with the single data byte 05 prints
// as Path(1,1,05).
std::string NodeText(const uint8_t* n, size_t length) {
  uint8_t type = n[0], sub = n[1];
  const uint8_t* d = n + 4;
  auto has = [&](size_t bytes) { return length >= 4 + bytes; };
  if (type == ACPI_DEVICE_PATH && sub == ACPI_DP && has(8) && Read<uint32_t>(d) == EISA_PNP_ID(0x0A03)) {
    return "PciRoot(" + Hex(Read<uint32_t>(d + 4)) + ")";
  }
  if (type == HARDWARE_DEVICE_PATH && sub == HW_PCI_DP && has(2)) {
    // The node stores the function before the device, while the text puts the device first: data
    // 00 1D prints as Pci(0x1D,0x0).
    return "Pci(" + Hex(d[1]) + "," + Hex(d[0]) + ")";
  }
  if (type == HARDWARE_DEVICE_PATH && sub == HW_MEMMAP_DP && has(20)) {
    return "MemoryMapped(" + Hex(Read<uint32_t>(d)) + "," + Hex(Read<uint64_t>(d + 4)) + "," +
           Hex(Read<uint64_t>(d + 12)) + ")";
  }
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_DP && has(2)) {
    return "USB(" + Hex(d[0]) + "," + Hex(d[1]) + ")";
  }
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_SATA_DP && has(6)) {
    return "Sata(" + Hex(Read<uint16_t>(d)) + "," + Hex(Read<uint16_t>(d + 2)) + "," + Hex(Read<uint16_t>(d + 4)) +
           ")";
  }
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_NVME_NAMESPACE_DP && has(12)) {
    char eui[32];
    // The identifier is printed byte by byte in memory order, not as a number. On a little-endian
    // host Nvme(1, 0x0102030405060708) therefore prints 08-07-06-05-04-03-02-01.
    const uint8_t* e = d + 4;
    std::snprintf(eui, sizeof eui, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", e[0], e[1], e[2], e[3], e[4], e[5],
                  e[6], e[7]);
    return "NVMe(" + Hex(Read<uint32_t>(d)) + "," + eui + ")";
  }
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_MAC_ADDR_DP && has(33)) {
    char mac[16];
    std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", d[0], d[1], d[2], d[3], d[4], d[5]);
    // The address field takes 32 bytes whatever the address length, so the interface type sits at
    // data offset 32 and only the first 6 address bytes are printed.
    return std::string("MAC(") + mac + "," + Hex(d[32]) + ")";
  }
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_IPv4_DP) {
    return "IPv4(0.0.0.0)";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_HARDDRIVE_DP && has(38)) {
    // Data offsets: partition number 0, start 4, size 12, signature 20, then two format bytes at
    // 36 and 37, which makes the 38 bytes asked for above. The text gives the signature before
    // start and size.
    return "HD(" + std::to_string(Read<uint32_t>(d)) + ",GPT," + GuidToString(Read<EFI_GUID>(d + 20)) + "," +
           Hex(Read<uint64_t>(d + 4)) + "," + Hex(Read<uint64_t>(d + 12)) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_FILEPATH_DP) {
    std::u16string name;
    // Stops at the terminator or at the node's end, whichever comes first, so an unterminated name
    // stays within its node; an odd last byte is ignored.
    for (size_t i = 4; i + 1 < length; i += 2) {
      char16_t c = Read<char16_t>(n + i);
      if (c == 0) break;
      name.push_back(c);
    }
    return ToUtf8(name);
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_VENDOR_DP && has(16)) {
    return "VenMedia(" + GuidToString(Read<EFI_GUID>(d)) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_FILE_DP && has(16)) {
    return "FvFile(" + GuidToString(Read<EFI_GUID>(d)) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_VOL_DP && has(16)) {
    return "Fv(" + GuidToString(Read<EFI_GUID>(d)) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_RELATIVE_OFFSET_RANGE_DP && has(20)) {
    // The first 4 data bytes are reserved, so the two offsets begin at data offset 4.
    return "Offset(" + Hex(Read<uint64_t>(d + 4)) + "," + Hex(Read<uint64_t>(d + 12)) + ")";
  }
  std::string text = "Path(" + std::to_string(type) + "," + std::to_string(sub) + ",";
  for (size_t i = 4; i < length; i++) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", n[i]);
    text += byte;
  }
  return text + ")";
}
}  // namespace

DevicePathBuilder::DevicePathBuilder(const std::vector<uint8_t>& path) {
  size_t size = DevicePathSize(path.data(), path.size());
  // The last 4 bytes are the end node, dropped so that further nodes can follow. An invalid path
  // measures 0 and leaves the builder empty.
  bytes_.assign(path.begin(), path.begin() + (size >= 4 ? size - 4 : 0));
}

// Length covers the header as well as the data: two data bytes give 6, stored as 06 00 on a
// little-endian host. Type and data are not checked against each other, so callers may build nodes
// that NodeText prints only in its generic form.
DevicePathBuilder& DevicePathBuilder::Node(uint8_t type, uint8_t subType, const std::vector<uint8_t>& data) {
  uint16_t length = static_cast<uint16_t>(4 + data.size());
  bytes_.push_back(type);
  bytes_.push_back(subType);
  Put(bytes_, length);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

DevicePathBuilder& DevicePathBuilder::PciRoot(uint32_t uid) {
  std::vector<uint8_t> d;
  Put(d, static_cast<uint32_t>(EISA_PNP_ID(0x0A03)));
  Put(d, uid);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, d);
}

DevicePathBuilder& DevicePathBuilder::Pci(uint8_t device, uint8_t function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

DevicePathBuilder& DevicePathBuilder::MemoryMapped(uint32_t memoryType, uint64_t start, uint64_t end) {
  std::vector<uint8_t> d;
  Put(d, memoryType);
  Put(d, start);
  Put(d, end);
  return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, d);
}

DevicePathBuilder& DevicePathBuilder::Usb(uint8_t parentPort, uint8_t interfaceNumber) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {parentPort, interfaceNumber});
}

DevicePathBuilder& DevicePathBuilder::Sata(uint16_t hbaPort, uint16_t portMultiplierPort, uint16_t lun) {
  std::vector<uint8_t> d;
  Put(d, hbaPort);
  Put(d, portMultiplierPort);
  Put(d, lun);
  return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, d);
}

DevicePathBuilder& DevicePathBuilder::Nvme(uint32_t namespaceId, uint64_t eui64) {
  std::vector<uint8_t> d;
  Put(d, namespaceId);
  Put(d, eui64);
  return Node(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, d);
}

DevicePathBuilder& DevicePathBuilder::Mac(const uint8_t (&mac)[6], uint8_t ifType) {
  // The zero fill pads the 6-byte address to its 32-byte field; the 33rd byte is the interface
  // type.
  std::vector<uint8_t> d(33, 0);
  std::memcpy(d.data(), mac, 6);
  d[32] = ifType;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, d);
}

DevicePathBuilder& DevicePathBuilder::IPv4() {
  return Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, std::vector<uint8_t>(sizeof(IPv4_DEVICE_PATH) - 4, 0));
}

DevicePathBuilder& DevicePathBuilder::HardDrive(uint32_t partition, uint64_t start, uint64_t size) {
  std::vector<uint8_t> d;
  Put(d, partition);
  Put(d, start);
  Put(d, size);
  // A fixed signature, A0 to AF, so the same arguments give the same bytes every time.
  for (int i = 0; i < 16; i++) d.push_back(static_cast<uint8_t>(0xA0 + i));
  d.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  d.push_back(SIGNATURE_TYPE_GUID);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, d);
}

DevicePathBuilder& DevicePathBuilder::FilePath(std::u16string_view name) {
  std::vector<uint8_t> d;
  for (char16_t c : name) Put(d, c);
  // The name is stored with its terminator, so an empty name still makes a node with 2 data bytes.
  Put(d, static_cast<char16_t>(0));
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, d);
}

DevicePathBuilder& DevicePathBuilder::VendorMedia(const EFI_GUID& guid) {
  std::vector<uint8_t> d;
  Put(d, guid);
  return Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, d);
}

DevicePathBuilder& DevicePathBuilder::FvFile(const EFI_GUID& fileName) {
  std::vector<uint8_t> d;
  Put(d, fileName);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, d);
}

DevicePathBuilder& DevicePathBuilder::Fv(const EFI_GUID& fvName) {
  std::vector<uint8_t> d;
  Put(d, fvName);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, d);
}

DevicePathBuilder& DevicePathBuilder::OffsetRange(uint64_t start, uint64_t end) {
  std::vector<uint8_t> d;
  Put(d, static_cast<uint32_t>(0));
  Put(d, start);
  Put(d, end);
  return Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, d);
}

// Separates two instances within one path. DevicePathSize walks on past this node, because only
// the end-entire subtype finishes a path.
DevicePathBuilder& DevicePathBuilder::EndInstance() {
  return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

DevicePathBuilder& DevicePathBuilder::Raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// Takes the nodes before the end node, so that the joined path does not stop in the middle. An
// invalid path adds nothing, unlike Raw, which takes any bytes.
DevicePathBuilder& DevicePathBuilder::Append(const std::vector<uint8_t>& pathWithEnd) {
  size_t size = DevicePathSize(pathWithEnd.data(), pathWithEnd.size());
  if (size >= 4) bytes_.insert(bytes_.end(), pathWithEnd.begin(), pathWithEnd.begin() + (size - 4));
  return *this;
}

std::vector<uint8_t> DevicePathBuilder::Build() const {
  std::vector<uint8_t> out = bytes_;
  // The last two bytes are the length 4, low byte first. They go into a copy, so the builder can
  // still be extended and built again.
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

size_t DevicePathSize(const void* path, size_t maxSize) {
  if (path == nullptr) return 0;
  const auto* p = static_cast<const uint8_t*>(path);
  size_t offset = 0;
  // Offset never passes maxSize, because a length beyond the remaining bytes is refused before it
  // is added; the unsigned subtraction therefore cannot wrap. With fewer than 4 bytes left there
  // is no room for a header.
  while (maxSize - offset >= 4) {
    size_t length = p[offset + 2] | (p[offset + 3] << 8);
    // A length below 4 could not cover its own header, and a length of 0 would keep the loop on
    // the same node for good.
    if (length < 4 || length > maxSize - offset) return 0;
    if (p[offset] == END_DEVICE_PATH_TYPE && p[offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return offset + length;
    offset += length;
  }
  return 0;
}

std::string DevicePathToText(const void* path, size_t maxSize) {
  size_t size = DevicePathSize(path, maxSize);
  if (size == 0) return "<invalid>";
  const auto* p = static_cast<const uint8_t*>(path);
  std::string text;
  bool separator = false;
  // The bound leaves out the closing 4-byte end node. A PciRoot node of 12 bytes plus the end
  // gives size 16: offset 0 is printed, and at offset 12 the loop ends.
  for (size_t offset = 0; offset + 4 < size;) {
    size_t length = p[offset + 2] | (p[offset + 3] << 8);
    // An end node met here divides instances, so it prints as a comma, and the cleared flag keeps
    // a slash from following it.
    if (p[offset] == END_DEVICE_PATH_TYPE) {
      text += ",";
      separator = false;
    } else {
      if (separator) text += "/";
      text += NodeText(p + offset, length);
      separator = true;
    }
    offset += length;
  }
  return text;
}

// Copies the bytes without measuring them, so deliberately malformed paths arrive unchanged.
// Returns null when the pool allocation fails.
EFI_DEVICE_PATH_PROTOCOL* PlaceDevicePath(Emulator& emu, const std::vector<uint8_t>& path) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(emu.AllocatePool(EfiBootServicesData, path.size(), &buffer))) return nullptr;
  std::memcpy(buffer, path.data(), path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
}

}  // namespace emu
