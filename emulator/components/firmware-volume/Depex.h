// Dependency expressions of DXE driver files: checking one, evaluating it against the installed
// protocols, saying which part of it fails, and compiling the text form the volume's driver list
// uses (the opcode names in program order, operands by name or in GUID text form, END last).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Pi/DependencyExpression.h"

namespace depex {

enum class Order { None, Before, After };

struct Node {
  uint8_t OpCode;
  EFI_GUID Guid{};   // PUSH
  size_t Kids[2]{};  // indexes into Expression::Nodes, always lower: NOT has one, AND and OR two
};

struct Expression {
  bool ScheduleOnRequest = false;  // SOR: waits for a request before the rest counts
  Order Ordering = Order::None;    // BEFORE or AFTER another file: nothing else in the expression
  EFI_GUID Target{};               // the file BEFORE or AFTER names
  std::vector<Node> Nodes;         // the expression as a tree in program order; the root is the last node
};

// The most values the evaluation stack may hold at once; a program that needs more is refused.
// Trees nest as deep as their programs are long: every walk of them below is iterative.
inline constexpr size_t kMaxStackHeight = 256;

// Checks the program completely: known opcodes, whole operands, SOR only first, BEFORE and AFTER
// alone before END, no stack underflow, one value left at END, END last. On failure *errorOffset
// is the offset of the offending opcode within the section data.
bool Parse(std::span<const uint8_t> bytes, Expression *out, size_t *errorOffset, std::string *error);

using Installed = std::function<bool(const EFI_GUID &)>;
using Namer = std::function<std::string(const EFI_GUID &)>;

// The value of the expression (SOR and ordering aside: for BEFORE and AFTER it is TRUE).
bool Evaluate(const Expression &e, const Installed &installed);
// Readable infix text of the whole program ("SOR", "BEFORE X" and "AFTER X" included).
std::string Text(const Expression &e, const Namer &name);
// Of an expression that evaluates to FALSE: the parts that make it so.
std::string FailingPart(const Expression &e, const Installed &installed, const Namer &name);

// "PUSH NAME PUSH NAME AND END" and the like into section bytes; resolve turns a name or GUID text
// into a GUID.
bool Compile(std::string_view text, const std::function<bool(std::string_view, EFI_GUID *)> &resolve,
             std::vector<uint8_t> *out, std::string *error);

}  // namespace depex
