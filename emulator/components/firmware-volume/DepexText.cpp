#include "emulator/components/firmware-volume/DepexText.h"

#include <algorithm>
#include <iterator>

#include "emulator/components/firmware-volume/Depex.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace depex {
namespace {

struct Token {
  std::string_view Text;
  size_t Column;  // from 1
};

// Words split at blanks; each parenthesis is a word of its own.
std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> tokens;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t pos = 0; pos < text.size();) {
    if (blank(text[pos])) {
      ++pos;
    } else if (text[pos] == '(' || text[pos] == ')') {
      tokens.push_back({text.substr(pos, 1), pos + 1});
      ++pos;
    } else {
      const size_t start = pos;
      while (pos < text.size() && !blank(text[pos]) && text[pos] != '(' && text[pos] != ')') ++pos;
      tokens.push_back({text.substr(start, pos - start), start + 1});
    }
  }
  return tokens;
}

int Precedence(std::string_view op) { return op == "NOT" ? 3 : op == "AND" ? 2 : op == "OR" ? 1 : 0; }

uint8_t OpCode(std::string_view op) { return op == "NOT" ? EFI_DEP_NOT : op == "AND" ? EFI_DEP_AND : EFI_DEP_OR; }

void PushGuid(uint8_t op, const EFI_GUID &guid, std::vector<uint8_t> *out) {
  out->push_back(op);
  const auto *b = reinterpret_cast<const uint8_t *>(&guid);
  out->insert(out->end(), b, b + sizeof guid);
}

class Encoder {
 public:
  Encoder(std::string_view text, const std::function<bool(std::string_view, EFI_GUID *)> &resolve,
          std::vector<uint8_t> *out, std::string *error)
      : tokens_(Tokens(text)), end_(text.size() + 1), resolve_(resolve), out_(out), error_(error) {}

  bool Run() {
    out_->clear();
    if (tokens_.empty()) return Fail(end_, "an empty expression (leave the depex out for a driver without one)");
    const Token &first = tokens_[0];
    if (first.Text == "BEFORE" || first.Text == "AFTER") return Ordering(first);
    size_t i = 0;
    if (first.Text == "SOR") {
      out_->push_back(EFI_DEP_SOR);
      if (tokens_.size() == 1) return Fail(end_, "SOR without an expression after it");
      i = 1;
    }
    return Infix(i) && Checked();
  }

 private:
  bool Fail(size_t column, const std::string &what) {
    *error_ = what + " at column " + std::to_string(column);
    return false;
  }

  // A GUID, or a name the resolver knows; a word with a dash is meant as a GUID.
  bool Operand(const Token &t, EFI_GUID *guid) {
    if (t.Text.find('-') != std::string_view::npos) {
      if (ffs2::ParseGuidText(t.Text, guid)) return true;
      return Fail(t.Column, "malformed GUID " + std::string(t.Text) + " (a GUID is 8-4-4-4-12 hexadecimal digits)");
    }
    if (resolve_(t.Text, guid)) return true;
    return Fail(t.Column, "unknown word " + std::string(t.Text));
  }

  // A word of the grammar or an operand (a GUID, well-formed or not, or a name the resolver knows).
  bool Known(const Token &t) const {
    static constexpr std::string_view kWords[] = {"TRUE", "FALSE", "NOT", "(", ")", "AND", "OR"};
    EFI_GUID guid{};
    return std::find(std::begin(kWords), std::end(kWords), t.Text) != std::end(kWords) ||
           t.Text.find('-') != std::string_view::npos || resolve_(t.Text, &guid);
  }

  // BEFORE GUID or AFTER GUID, and nothing else.
  bool Ordering(const Token &op) {
    const std::string name(op.Text);
    if (tokens_.size() < 2) return Fail(end_, name + " without the GUID of the file it orders against");
    EFI_GUID guid{};
    if (!Operand(tokens_[1], &guid)) return false;
    if (tokens_.size() > 2) return Fail(tokens_[2].Column, name + " stands alone: nothing may follow " + name + " GUID");
    PushGuid(op.Text == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER, guid, out_);
    out_->push_back(EFI_DEP_END);
    return Checked();
  }

  // Operators to postfix with a stack of the operators and parentheses still open.
  bool Infix(size_t i) {
    std::vector<Token> open;
    bool wantOperand = true;
    for (; i < tokens_.size(); ++i) {
      const Token &t = tokens_[i];
      const std::string word(t.Text);
      if (t.Text == "SOR") return Fail(t.Column, "SOR only as the first word");
      if (t.Text == "BEFORE" || t.Text == "AFTER")
        return Fail(t.Column, word + " only alone: the whole expression is " + word + " GUID");
      if (wantOperand) {
        if (t.Text == "NOT" || t.Text == "(") {
          open.push_back(t);
          continue;
        }
        if (t.Text == ")" || t.Text == "AND" || t.Text == "OR")
          return Fail(t.Column, "\"" + word + "\" where an operand was expected");
        if (t.Text == "TRUE" || t.Text == "FALSE") {
          out_->push_back(t.Text == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
        } else {
          EFI_GUID guid{};
          if (!Operand(t, &guid)) return false;
          PushGuid(EFI_DEP_PUSH, guid, out_);
        }
        wantOperand = false;
        continue;
      }
      if (t.Text == "AND" || t.Text == "OR") {
        while (!open.empty() && Precedence(open.back().Text) >= Precedence(t.Text)) {
          out_->push_back(OpCode(open.back().Text));
          open.pop_back();
        }
        open.push_back(t);
        wantOperand = true;
      } else if (t.Text == ")") {
        while (!open.empty() && open.back().Text != "(") {
          out_->push_back(OpCode(open.back().Text));
          open.pop_back();
        }
        if (open.empty()) return Fail(t.Column, "unbalanced \")\": no \"(\" before it");
        open.pop_back();
      } else {
        return Fail(t.Column, Known(t) ? "\"" + word + "\" where AND, OR or \")\" was expected" : "unknown word " + word);
      }
    }
    if (wantOperand) return Fail(end_, "the expression ends where an operand was expected");
    for (; !open.empty(); open.pop_back()) {
      if (open.back().Text == "(") return Fail(open.back().Column, "unbalanced \"(\": never closed");
      out_->push_back(OpCode(open.back().Text));
    }
    out_->push_back(EFI_DEP_END);
    return true;
  }

  // What the dispatcher would refuse is refused here (a stack deeper than it allows, say).
  bool Checked() {
    Expression e;
    size_t at = 0;
    std::string why;
    if (Parse(*out_, &e, &at, &why)) return true;
    *error_ = "the dispatcher would refuse its program: " + why + " (at byte " + std::to_string(at) + ")";
    return false;
  }

  const std::vector<Token> tokens_;
  const size_t end_;  // the column after the text
  const std::function<bool(std::string_view, EFI_GUID *)> &resolve_;
  std::vector<uint8_t> *out_;
  std::string *error_;
};

}  // namespace

bool FromText(std::string_view text, const std::function<bool(std::string_view, EFI_GUID *)> &resolve,
              std::vector<uint8_t> *out, std::string *error) {
  if (Encoder(text, resolve, out, error).Run()) return true;
  out->clear();
  return false;
}

}  // namespace depex
