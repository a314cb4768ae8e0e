/*
 * Models configuration space as a map from bus, device and function to a device holding a register
 * array and hooks. PciExpress splits a window offset into an address and a register, then passes
 * the access to the device's ConfigRead or ConfigWrite. Those try the newest matching hook before
 * the array, while Get and Set go straight to the array, so a hook can use them without calling
 * itself again.
 */
#include "emulator/bus/PciExpress.h"

#include <cstring>

#include "emulator/bus/Bus.h"

namespace emu {

PciDevice::PciDevice(uint16_t vendorId, uint16_t deviceId) {
  Set(0x00, 2, vendorId);
  Set(0x02, 2, deviceId);
}

void PciDevice::Hook(uint32_t offset, uint32_t size, ReadHook read, WriteHook write) {
  hooks_.push_back({offset, size, std::move(read), std::move(write)});
}

uint32_t PciDevice::Get(uint32_t offset, uint32_t width) const {
  uint32_t value = 0;
  // Comparing against the space left avoids overflow in offset + width; an access outside the
  // array reads 0, and Set ignores it.
  if (offset < kConfigSize && width <= kConfigSize - offset) std::memcpy(&value, config_.data() + offset, width);
  return value;
}

void PciDevice::Set(uint32_t offset, uint32_t width, uint32_t value) {
  if (offset < kConfigSize && width <= kConfigSize - offset) std::memcpy(config_.data() + offset, &value, width);
}

// Any shared byte counts: a hook on 0x10 to 0x13 takes a two-byte access at 0x12 but not one at
// 0x14.
const PciDevice::RegisterHook *PciDevice::FindHook(uint32_t offset, uint32_t width) const {
  // The latest hook wins, so a test can override a model's register.
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it)
    if (offset < it->offset + it->size && it->offset < offset + width) return &*it;
  return nullptr;
}

uint32_t PciDevice::ConfigRead(uint32_t offset, uint32_t width) {
  const RegisterHook *hook = FindHook(offset, width);
  if (hook && hook->read) return hook->read(*this, offset, width) & AllOnes(width);
  return Get(offset, width);
}

void PciDevice::ConfigWrite(uint32_t offset, uint32_t width, uint32_t value) {
  const RegisterHook *hook = FindHook(offset, width);
  if (!hook) return Set(offset, width, value);
  // The array is not updated here, so a write hook that wants the value kept must call Set itself.
  if (hook->write) hook->write(*this, offset, width, value & AllOnes(width));
}

PciDevice &PciExpress::Attach(PciAddress address, std::shared_ptr<PciDevice> device) {
  auto &slot = devices_[address];
  slot = std::move(device);
  return *slot;
}

PciDevice &PciExpress::Attach(PciAddress address, uint16_t vendorId, uint16_t deviceId) {
  return Attach(address, std::make_shared<PciDevice>(vendorId, deviceId));
}

void PciExpress::Detach(PciAddress address) { devices_.erase(address); }

PciDevice *PciExpress::Find(PciAddress address) {
  auto it = devices_.find(address);
  return it == devices_.end() ? nullptr : it->second.get();
}

namespace {
PciAddress AddressOf(uint64_t offset) {
  // Offset 0xF8000 gives bus 0, device 0x1F, function 0.
  return {uint8_t(offset >> 20), uint8_t((offset >> 15) & 0x1F), uint8_t((offset >> 12) & 0x7)};
}
}  // namespace

uint32_t PciExpress::Read(uint64_t offset, uint32_t width) {
  PciDevice *device = Find(AddressOf(offset));
  const uint32_t reg = offset & 0xFFF;
  // An access may not run into the next function: register 0xFFE at width 4 reads as all-ones.
  if (!device || reg + width > PciDevice::kConfigSize) return AllOnes(width);
  return device->ConfigRead(reg, width);
}

void PciExpress::Write(uint64_t offset, uint32_t width, uint32_t value) {
  PciDevice *device = Find(AddressOf(offset));
  const uint32_t reg = offset & 0xFFF;
  if (device && reg + width <= PciDevice::kConfigSize) device->ConfigWrite(reg, width, value);
}

}  // namespace emu
