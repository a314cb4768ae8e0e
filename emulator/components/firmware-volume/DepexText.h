// The dependency expression a user writes for a driver of their own: infix text over the PI
// opcodes, encoded to the DXE_DEPEX program the dispatcher reads.
//
//   depex   := "SOR" or | "BEFORE" operand | "AFTER" operand | or
//   or      := and { "OR" and }
//   and     := not { "AND" not }
//   not     := "NOT" not | "(" or ")" | "TRUE" | "FALSE" | operand
//   operand := a GUID in registry format (8-4-4-4-12 hexadecimal digits), or a name `resolve` knows
//
// NOT binds tighter than AND, AND tighter than OR; BEFORE and AFTER stand alone, SOR only first.
// Words are separated by spaces; parentheses need none.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/BaseTypes.h"

namespace depex {

// The program with END last, or false with *error saying what is wrong and at which column (from
// 1). The program is also checked against the dispatcher's own rules (depex::Parse), so what
// encodes here is what the dispatcher runs. Empty text is refused: no text means no section.
bool FromText(std::string_view text, const std::function<bool(std::string_view, EFI_GUID *)> &resolve,
              std::vector<uint8_t> *out, std::string *error);

}  // namespace depex
