#include "emulator/loader/GuestInstruction.h"

#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstring>

#include "emulator/bus/Bus.h"
#include "emulator/components/cpu/GuestCpu.h"

namespace emu::trap {
namespace {

constexpr unsigned kRax = 0, kRcx = 1, kRdx = 2, kRsi = 6, kRdi = 7;
constexpr uint64_t kDirectionFlag = 1ULL << 10;

uint64_t Mask(unsigned bytes) { return bytes >= 8 ? ~0ULL : (1ULL << (8 * bytes)) - 1; }

// Writes the low `bytes` of a register as the processor does: a 32-bit write clears the upper half,
// narrower ones keep the rest.
void SetLow(uint64_t &reg, unsigned bytes, uint64_t value) {
  if (bytes == 4)
    reg = value & 0xFFFFFFFFULL;
  else
    reg = (reg & ~Mask(bytes)) | (value & Mask(bytes));
}

std::optional<GuestInstruction> PortOperands(GuestOp op, const ZydisDecodedInstruction &insn,
                                             const ZydisDecodedOperand *operands) {
  GuestInstruction g{op, insn.length};
  const ZydisDecodedOperand &data = operands[op == GuestOp::In ? 0 : 1];
  const ZydisDecodedOperand &port = operands[op == GuestOp::In ? 1 : 0];
  g.width = static_cast<uint8_t>(data.size / 8);
  if (port.type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
    g.port = static_cast<uint8_t>(port.imm.value.u);
  else
    g.portInDx = true;
  return g;
}

std::optional<GuestInstruction> StringForm(GuestOp op, uint8_t width, const ZydisDecodedInstruction &insn) {
  GuestInstruction g{op, insn.length};
  g.width = width;
  g.addressWidth = insn.address_width;
  g.rep = (insn.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0;
  g.foreignSegment = (insn.attributes & (ZYDIS_ATTRIB_HAS_SEGMENT_FS | ZYDIS_ATTRIB_HAS_SEGMENT_GS)) != 0;
  return g;
}

std::optional<GuestInstruction> MoveCr(const ZydisDecodedInstruction &insn, const ZydisDecodedOperand *operands) {
  if (operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER || operands[1].type != ZYDIS_OPERAND_TYPE_REGISTER)
    return std::nullopt;
  const ZydisRegister to = operands[0].reg.value, from = operands[1].reg.value;
  const bool write = ZydisRegisterGetClass(to) == ZYDIS_REGCLASS_CONTROL;
  if (!write && ZydisRegisterGetClass(from) != ZYDIS_REGCLASS_CONTROL) return std::nullopt;
  GuestInstruction g{write ? GuestOp::WriteCr : GuestOp::ReadCr, insn.length};
  g.cr = static_cast<uint8_t>(ZydisRegisterGetId(write ? to : from));
  g.gpr = static_cast<uint8_t>(ZydisRegisterGetId(write ? from : to));
  return g;
}

// One string element's address register, as wide as the address size.
uint64_t &AddressRegister(GuestRegisters &regs, GuestOp op) { return regs.gpr[op == GuestOp::Ins ? kRdi : kRsi]; }

GuestResult PortString(const GuestInstruction &insn, GuestRegisters &regs, const GuestPlatform &platform, char *why,
                       size_t size) {
  const unsigned addressBytes = insn.addressWidth / 8;
  const uint16_t port = static_cast<uint16_t>(regs.gpr[kRdx]);
  uint64_t count = insn.rep ? regs.gpr[kRcx] & Mask(addressBytes) : 1;
  const int64_t step = (regs.rflags & kDirectionFlag) ? -int64_t{insn.width} : int64_t{insn.width};
  uint64_t &pointer = AddressRegister(regs, insn.op);
  if (insn.foreignSegment) {
    std::snprintf(why, size, "%s through an FS or GS override, whose base is not the guest's",
                  insn.op == GuestOp::Ins ? "ins" : "outs");
    return GuestResult::Refused;
  }
  for (; count > 0; --count) {
    const uint64_t address = pointer & Mask(addressBytes);
    if (!platform.memory(address, insn.width)) {
      std::snprintf(why, size, "%s %s 0x%llX, outside the guest's memory", insn.op == GuestOp::Ins ? "ins" : "outs",
                    insn.op == GuestOp::Ins ? "writes" : "reads", static_cast<unsigned long long>(address));
      return GuestResult::Refused;  // the registers keep the elements done so far
    }
    auto *p = reinterpret_cast<uint8_t *>(address);
    if (insn.op == GuestOp::Ins) {
      const uint32_t value = platform.bus->IoRead(port, insn.width);
      std::memcpy(p, &value, insn.width);
    } else {
      uint32_t value = 0;
      std::memcpy(&value, p, insn.width);
      platform.bus->IoWrite(port, insn.width, value);
    }
    SetLow(pointer, addressBytes, address + static_cast<uint64_t>(step));
    if (insn.rep) SetLow(regs.gpr[kRcx], addressBytes, count - 1);
  }
  return GuestResult::Done;
}

GuestResult Refuse(char *why, size_t size, const char *what) {
  std::snprintf(why, size, "%s, but the platform has no processor state for it", what);
  return GuestResult::Refused;
}

// A general register's place in encoding order and its width; the high byte registers (AH, CH,
// DH, BH) are not carried out.
bool Gpr(ZydisRegister reg, uint8_t *index, uint8_t *bytes) {
  const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
  if (cls == ZYDIS_REGCLASS_GPR8) {
    if (reg >= ZYDIS_REGISTER_AH && reg <= ZYDIS_REGISTER_BH) return false;
    *index = static_cast<uint8_t>(reg <= ZYDIS_REGISTER_BL ? reg - ZYDIS_REGISTER_AL : reg - ZYDIS_REGISTER_SPL + 4);
    *bytes = 1;
    return true;
  }
  if (cls != ZYDIS_REGCLASS_GPR16 && cls != ZYDIS_REGCLASS_GPR32 && cls != ZYDIS_REGCLASS_GPR64) return false;
  *index = static_cast<uint8_t>(ZydisRegisterGetId(reg));
  *bytes = cls == ZYDIS_REGCLASS_GPR16 ? 2 : cls == ZYDIS_REGCLASS_GPR32 ? 4 : 8;
  return true;
}

}  // namespace

std::optional<GuestInstruction> DecodeGuestMmio(const uint8_t *bytes, size_t available) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) return std::nullopt;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, available, &insn, operands))) return std::nullopt;
  if (insn.mnemonic != ZYDIS_MNEMONIC_MOV && insn.mnemonic != ZYDIS_MNEMONIC_MOVZX) return std::nullopt;
  if (insn.attributes & (ZYDIS_ATTRIB_HAS_SEGMENT_FS | ZYDIS_ATTRIB_HAS_SEGMENT_GS)) return std::nullopt;
  const ZydisDecodedOperand &to = operands[0], &from = operands[1];
  GuestInstruction g{GuestOp::MmioRead, insn.length};
  if (to.type == ZYDIS_OPERAND_TYPE_REGISTER && from.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    if (!Gpr(to.reg.value, &g.gpr, &g.registerWidth)) return std::nullopt;
    g.width = static_cast<uint8_t>(from.size / 8);
  } else if (to.type == ZYDIS_OPERAND_TYPE_MEMORY && insn.mnemonic == ZYDIS_MNEMONIC_MOV) {
    g.op = GuestOp::MmioWrite;
    g.width = static_cast<uint8_t>(to.size / 8);
    if (from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      g.immediate = true;
      g.value = from.imm.value.u;
    } else if (from.type != ZYDIS_OPERAND_TYPE_REGISTER || !Gpr(from.reg.value, &g.gpr, &g.registerWidth)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (g.width != 1 && g.width != 2 && g.width != 4 && g.width != 8) return std::nullopt;
  return g;
}

void ExecuteGuestMmio(const GuestInstruction &insn, GuestRegisters &regs, Bus &bus, uint64_t address) {
  // The bus carries at most 32 bits: a 64-bit access is its two halves, low first.
  if (insn.op == GuestOp::MmioRead) {
    uint64_t value = insn.width == 8 ? bus.MmioRead(address, 4) | uint64_t{bus.MmioRead(address + 4, 4)} << 32
                                     : bus.MmioRead(address, insn.width);
    SetLow(regs.gpr[insn.gpr], insn.registerWidth, value);
  } else {
    const uint64_t value = (insn.immediate ? insn.value : regs.gpr[insn.gpr]) & Mask(insn.width);
    if (insn.width == 8) {
      bus.MmioWrite(address, 4, static_cast<uint32_t>(value));
      bus.MmioWrite(address + 4, 4, static_cast<uint32_t>(value >> 32));
    } else {
      bus.MmioWrite(address, insn.width, static_cast<uint32_t>(value));
    }
  }
  regs.rip += insn.length;
}

std::optional<GuestInstruction> DecodeGuest(const uint8_t *bytes, size_t available) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) return std::nullopt;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, available, &insn, operands))) return std::nullopt;
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_IN: return PortOperands(GuestOp::In, insn, operands);
    case ZYDIS_MNEMONIC_OUT: return PortOperands(GuestOp::Out, insn, operands);
    case ZYDIS_MNEMONIC_INSB: return StringForm(GuestOp::Ins, 1, insn);
    case ZYDIS_MNEMONIC_INSW: return StringForm(GuestOp::Ins, 2, insn);
    case ZYDIS_MNEMONIC_INSD: return StringForm(GuestOp::Ins, 4, insn);
    case ZYDIS_MNEMONIC_OUTSB: return StringForm(GuestOp::Outs, 1, insn);
    case ZYDIS_MNEMONIC_OUTSW: return StringForm(GuestOp::Outs, 2, insn);
    case ZYDIS_MNEMONIC_OUTSD: return StringForm(GuestOp::Outs, 4, insn);
    case ZYDIS_MNEMONIC_MOV: return MoveCr(insn, operands);
    case ZYDIS_MNEMONIC_RDMSR: return GuestInstruction{GuestOp::Rdmsr, insn.length};
    case ZYDIS_MNEMONIC_WRMSR: return GuestInstruction{GuestOp::Wrmsr, insn.length};
    case ZYDIS_MNEMONIC_CLI: return GuestInstruction{GuestOp::Cli, insn.length};
    case ZYDIS_MNEMONIC_STI: return GuestInstruction{GuestOp::Sti, insn.length};
    case ZYDIS_MNEMONIC_HLT: return GuestInstruction{GuestOp::Hlt, insn.length};
    case ZYDIS_MNEMONIC_INVLPG: return GuestInstruction{GuestOp::Invlpg, insn.length};
    case ZYDIS_MNEMONIC_WBINVD: return GuestInstruction{GuestOp::Wbinvd, insn.length};
    default: return std::nullopt;
  }
}

GuestResult ExecuteGuest(const GuestInstruction &insn, GuestRegisters &regs, const GuestPlatform &platform, char *why,
                         size_t size) {
  GuestCpu *cpu = platform.cpu;
  switch (insn.op) {
    case GuestOp::In: {
      const uint16_t port = insn.portInDx ? static_cast<uint16_t>(regs.gpr[kRdx]) : insn.port;
      SetLow(regs.gpr[kRax], insn.width, platform.bus->IoRead(port, insn.width));
      break;
    }
    case GuestOp::Out: {
      const uint16_t port = insn.portInDx ? static_cast<uint16_t>(regs.gpr[kRdx]) : insn.port;
      platform.bus->IoWrite(port, insn.width, static_cast<uint32_t>(regs.gpr[kRax] & Mask(insn.width)));
      break;
    }
    case GuestOp::Ins:
    case GuestOp::Outs:
      if (PortString(insn, regs, platform, why, size) != GuestResult::Done) return GuestResult::Refused;
      break;
    case GuestOp::ReadCr:
      if (!cpu) return Refuse(why, size, "reads a control register");
      if (!cpu->ReadCr(insn.cr, &regs.gpr[insn.gpr], why, size)) return GuestResult::Refused;
      break;
    case GuestOp::WriteCr:
      if (!cpu) return Refuse(why, size, "writes a control register");
      if (!cpu->WriteCr(insn.cr, regs.gpr[insn.gpr], why, size)) return GuestResult::Refused;
      break;
    case GuestOp::Rdmsr: {
      uint64_t value = 0;
      if (!cpu) return Refuse(why, size, "reads an MSR");
      if (!cpu->ReadMsr(static_cast<uint32_t>(regs.gpr[kRcx]), &value, why, size)) return GuestResult::Refused;
      regs.gpr[kRax] = value & 0xFFFFFFFFULL;
      regs.gpr[kRdx] = value >> 32;
      break;
    }
    case GuestOp::Wrmsr: {
      if (!cpu) return Refuse(why, size, "writes an MSR");
      const uint64_t value = (regs.gpr[kRdx] << 32) | (regs.gpr[kRax] & 0xFFFFFFFFULL);
      if (!cpu->WriteMsr(static_cast<uint32_t>(regs.gpr[kRcx]), value, why, size)) return GuestResult::Refused;
      break;
    }
    case GuestOp::Cli:
    case GuestOp::Sti:
      // The platform's interrupt flag; the host's own stays as it is.
      if (!cpu) return Refuse(why, size, insn.op == GuestOp::Cli ? "cli" : "sti");
      cpu->SetInterrupts(insn.op == GuestOp::Sti);
      break;
    case GuestOp::Hlt: return GuestResult::Idle;
    case GuestOp::MmioRead:
    case GuestOp::MmioWrite:
      // Only a page fault names the address of a memory access: ExecuteGuestMmio carries it out.
      std::snprintf(why, size, "moves to or from memory without a fault address");
      return GuestResult::Refused;
    case GuestOp::Invlpg:
    case GuestOp::Wbinvd: break;  // the identity map never changes and there is no cache to write back
  }
  regs.rip += insn.length;
  return GuestResult::Done;
}

}  // namespace emu::trap
