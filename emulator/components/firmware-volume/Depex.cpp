#include "emulator/components/firmware-volume/Depex.h"

#include <algorithm>
#include <cstring>

namespace depex {
namespace {

// Indexed by opcode, so the order must match the EFI_DEP_ values; Compile also turns a position in
// it back into an opcode.
constexpr const char *kOpNames[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};

bool HasGuid(uint8_t op) { return op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER || op == EFI_DEP_PUSH; }

bool Fail(size_t at, std::string what, size_t *errorOffset, std::string *error) {
  *errorOffset = at;
  *error = std::move(what);
  return false;
}

// The value of every node, in program order (each node's operands come before it).
std::vector<uint8_t> Values(const Expression &e, const Installed &installed) {
  std::vector<uint8_t> value(e.Nodes.size());
  for (size_t i = 0; i < e.Nodes.size(); ++i) {
    const Node &n = e.Nodes[i];
    switch (n.OpCode) {
      case EFI_DEP_PUSH: value[i] = installed(n.Guid); break;
      case EFI_DEP_TRUE: value[i] = true; break;
      case EFI_DEP_FALSE: value[i] = false; break;
      case EFI_DEP_NOT: value[i] = !value[n.Kids[0]]; break;
      case EFI_DEP_AND: value[i] = value[n.Kids[0]] && value[n.Kids[1]]; break;
      default: value[i] = value[n.Kids[0]] || value[n.Kids[1]]; break;  // OR
    }
  }
  return value;
}

// Infix text of the subtree at `index` appended to *out, with a work list instead of recursion;
// AND and OR are bracketed except at the top.
void AppendText(const Expression &e, size_t index, const Namer &name, bool top, std::string *out) {
  struct Work {
    const char *Literal;  // set: text to append
    size_t Index;
    bool Top;
  };
  std::vector<Work> work{{nullptr, index, top}};
  while (!work.empty()) {
    const Work w = work.back();
    work.pop_back();
    if (w.Literal != nullptr) {
      *out += w.Literal;
      continue;
    }
    const Node &n = e.Nodes[w.Index];
    switch (n.OpCode) {
      case EFI_DEP_PUSH: *out += name(n.Guid); break;
      case EFI_DEP_TRUE: *out += "TRUE"; break;
      case EFI_DEP_FALSE: *out += "FALSE"; break;
      case EFI_DEP_NOT:
        *out += "NOT ";
        work.push_back({nullptr, n.Kids[0], false});
        break;
      default:  // AND, OR: pushed in reverse
        if (!w.Top) work.push_back({")", 0, false});
        work.push_back({nullptr, n.Kids[1], false});
        work.push_back({n.OpCode == EFI_DEP_AND ? " AND " : " OR ", 0, false});
        work.push_back({nullptr, n.Kids[0], false});
        if (!w.Top) *out += "(";
        break;
    }
  }
}

std::string NodeText(const Expression &e, size_t index, const Namer &name, bool top) {
  std::string text;
  AppendText(e, index, name, top, &text);
  return text;
}

// The parts that make the subtree at `index` false, left to right: the false operands of an AND
// are followed, anything else that is false is named whole.
void Failing(const Expression &e, size_t index, const std::vector<uint8_t> &value, const Namer &name,
             std::vector<std::string> *parts) {
  std::vector<size_t> work{index};
  while (!work.empty()) {
    const size_t i = work.back();
    work.pop_back();
    const Node &n = e.Nodes[i];
    switch (n.OpCode) {
      case EFI_DEP_PUSH: parts->push_back(name(n.Guid) + " is not installed"); break;
      case EFI_DEP_FALSE: parts->push_back("FALSE"); break;
      case EFI_DEP_NOT: parts->push_back("NOT " + NodeText(e, n.Kids[0], name, false) + ": it holds"); break;
      case EFI_DEP_AND:
        for (size_t k = 2; k-- > 0;)
          if (!value[n.Kids[k]]) work.push_back(n.Kids[k]);
        break;
      case EFI_DEP_OR: parts->push_back(NodeText(e, i, name, false) + ": neither side holds"); break;
      default: break;  // TRUE never fails
    }
  }
}

}  // namespace

bool Parse(std::span<const uint8_t> bytes, Expression *out, size_t *errorOffset, std::string *error) {
  Expression e;
  std::vector<size_t> stack;  // the evaluation stack: node indexes
  size_t at = 0;
  if (bytes.empty()) return Fail(0, "empty dependency expression", errorOffset, error);
  while (at < bytes.size()) {
    const uint8_t op = bytes[at];
    if (op > EFI_DEP_SOR) return Fail(at, "unknown opcode " + std::to_string(op), errorOffset, error);
    EFI_GUID guid{};
    size_t length = 1;
    if (HasGuid(op)) {
      if (bytes.size() - at < sizeof(EFI_DEP_GUID_INSTRUCTION))
        return Fail(at, std::string(kOpNames[op]) + " without a whole GUID", errorOffset, error);
      std::memcpy(&guid, bytes.data() + at + 1, sizeof guid);
      length = sizeof(EFI_DEP_GUID_INSTRUCTION);
    }
    switch (op) {
      case EFI_DEP_SOR:
        if (at != 0) return Fail(at, "SOR after the first opcode", errorOffset, error);
        e.ScheduleOnRequest = true;
        break;
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        if (at != 0) return Fail(at, std::string(kOpNames[op]) + " after the first opcode", errorOffset, error);
        if (bytes.size() != length + 1 || bytes[length] != EFI_DEP_END)
          return Fail(at, std::string(kOpNames[op]) + " not followed by END alone", errorOffset, error);
        e.Ordering = op == EFI_DEP_BEFORE ? Order::Before : Order::After;
        e.Target = guid;
        e.Nodes.push_back({EFI_DEP_TRUE, {}, {}});
        *out = std::move(e);
        return true;
      case EFI_DEP_PUSH:
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (stack.size() == kMaxStackHeight)
          return Fail(at, "more than " + std::to_string(kMaxStackHeight) + " values on the stack", errorOffset, error);
        e.Nodes.push_back({op, guid, {}});
        stack.push_back(e.Nodes.size() - 1);
        break;
      case EFI_DEP_NOT:
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        const size_t operands = op == EFI_DEP_NOT ? 1 : 2;
        if (stack.size() < operands)
          return Fail(at, std::string(kOpNames[op]) + " with too few operands on the stack", errorOffset, error);
        Node n{op, {}, {}};
        for (size_t i = 0; i < operands; ++i) n.Kids[i] = stack[stack.size() - operands + i];
        stack.resize(stack.size() - operands);
        e.Nodes.push_back(n);
        stack.push_back(e.Nodes.size() - 1);
        break;
      }
      case EFI_DEP_END:
        if (stack.size() != 1)
          return Fail(at, "END with " + std::to_string(stack.size()) + " values on the stack", errorOffset, error);
        if (at + 1 != bytes.size()) return Fail(at + 1, "bytes after END", errorOffset, error);
        // The root must be the last node: it is, since every operator consumes what precedes it.
        *out = std::move(e);
        return true;
    }
    at += length;
  }
  return Fail(bytes.size(), "no END", errorOffset, error);
}

bool Evaluate(const Expression &e, const Installed &installed) {
  return e.Nodes.empty() || Values(e, installed).back();
}

std::string Text(const Expression &e, const Namer &name) {
  if (e.Ordering != Order::None) return std::string(e.Ordering == Order::Before ? "BEFORE " : "AFTER ") + name(e.Target);
  std::string text = e.ScheduleOnRequest ? "SOR " : "";
  if (e.Nodes.empty())
    text += "TRUE";
  else
    AppendText(e, e.Nodes.size() - 1, name, true, &text);
  return text;
}

std::string FailingPart(const Expression &e, const Installed &installed, const Namer &name) {
  std::vector<std::string> parts;
  if (!e.Nodes.empty()) Failing(e, e.Nodes.size() - 1, Values(e, installed), name, &parts);
  std::string text;
  for (const std::string &p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

// Takes postfix words separated by spaces, not the infix form that Text prints: PUSH A PUSH B AND
// END gives 17 + 17 + 1 + 1 = 36 bytes. On failure *out may hold a partial or rejected result.
bool Compile(std::string_view text, const std::function<bool(std::string_view, EFI_GUID *)> &resolve,
             std::vector<uint8_t> *out, std::string *error) {
  out->clear();
  size_t pos = 0;
  auto word = [&]() {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    return text.substr(start, pos - start);
  };
  for (std::string_view w = word(); !w.empty(); w = word()) {
    const auto *found = std::find(std::begin(kOpNames), std::end(kOpNames), w);
    if (found == std::end(kOpNames)) {
      *error = "unknown opcode " + std::string(w);
      return false;
    }
    const uint8_t op = uint8_t(found - std::begin(kOpNames));
    out->push_back(op);
    if (HasGuid(op)) {
      const std::string_view operand = word();
      EFI_GUID guid{};
      if (operand.empty() || !resolve(operand, &guid)) {
        *error = std::string(w) + " of an unknown name " + std::string(operand);
        return false;
      }
      const auto *b = reinterpret_cast<const uint8_t *>(&guid);
      out->insert(out->end(), b, b + sizeof guid);
    }
  }
  // Checks stack use and the closing END; the offset in the message counts compiled bytes, not
  // characters of text.
  Expression checked;
  size_t at = 0;
  std::string why;
  if (!Parse(*out, &checked, &at, &why)) {
    *error = why + " (at byte " + std::to_string(at) + ")";
    return false;
  }
  return true;
}

}  // namespace depex
