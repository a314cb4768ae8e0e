// One option parser for every command of dxe-emu and for dxe-make-fv, on glibc's getopt_long, so
// that each follows the conventions of GNU tools: `--opt value` and `--opt=value`, unique prefixes
// of long names, `--` ending the options, and each mistake named as what it is.
#pragma once
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace dxe_emu::cli {

enum class Arg {
  None,      // a switch: `--host-drivers`
  One,       // one value: `--db FILE`, `--db=FILE`
  Optional,  // `--trace` alone, or with a value: `--trace=FILE`, or `--trace FILE` when FILE is no option
  Many,      // one value or more: `--install A B C` (up to the next option)
};

struct OptionDef {
  const char *name;   // without the dashes
  Arg arg;
  char shortName = 0;  // `-q` for "quiet"; 0: none
};

struct Option {
  std::string name;
  std::vector<std::string> values;  // none for a switch or an Optional given alone
};

struct Parsed {
  std::vector<Option> options;        // in the order given
  std::vector<std::string> operands;  // words that are no option's value
  std::vector<std::string> rest;      // the words after `--`
  bool sawDashDash = false;

  bool Has(const std::string &name) const;
  // The last occurrence (a single-valued option given twice counts once, as given last).
  const Option *Last(const std::string &name) const;
};

// Reads args (the words after the command's name) against defs; on a mistake returns what it is
// ("unknown option --x", "--db needs a value", "--host-drivers takes no value"), else "".
std::string Parse(const std::vector<std::string> &args, std::span<const OptionDef> defs, Parsed *out);

// "--a and --b cannot be given together" when both are in parsed, else "".
std::string Conflict(const Parsed &parsed, const char *a, const char *b);

// The options every command has besides its own: --help/-h, --quiet/-q, --verbose/-v.
std::vector<OptionDef> WithCommonOptions(std::span<const OptionDef> own);

// Standard output that -q silences: its text goes nowhere.
std::ostream &NullStream();

}  // namespace dxe_emu::cli
