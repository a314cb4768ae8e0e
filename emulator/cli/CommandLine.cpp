#include "emulator/cli/CommandLine.h"

#include <getopt.h>

#include <cstring>

namespace dxe_emu::cli {

namespace {

// getopt_long's value for option i; above every character, so it never reads as a short option.
constexpr int kLongBase = 0x1000;

const OptionDef *ByValue(std::span<const OptionDef> defs, int value) {
  for (const OptionDef &d : defs) {
    if (d.shortName != 0 && value == d.shortName) return &d;
  }
  const int index = value - kLongBase;
  return index >= 0 && size_t(index) < defs.size() ? &defs[size_t(index)] : nullptr;
}

std::string Dashed(const OptionDef &d) { return std::string("--") + d.name; }

}  // namespace

bool Parsed::Has(const std::string &name) const { return Last(name) != nullptr; }

const Option *Parsed::Last(const std::string &name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

std::string Parse(const std::vector<std::string> &args, std::span<const OptionDef> defs, Parsed *out) {
  *out = Parsed{};
  std::vector<option> longOptions;
  // '-': words that are no option come back in their place (code 1), so that a Many or Optional
  // option can take the words that follow it; ':': a missing value is told from an unknown option.
  std::string shortOptions = "-:";
  for (size_t i = 0; i < defs.size(); ++i) {
    const int has = defs[i].arg == Arg::None ? no_argument : defs[i].arg == Arg::Optional ? optional_argument
                                                                                             : required_argument;
    longOptions.push_back({defs[i].name, has, nullptr, kLongBase + int(i)});
    if (defs[i].shortName != 0) {
      shortOptions += defs[i].shortName;
      if (defs[i].arg == Arg::One || defs[i].arg == Arg::Many) shortOptions += ':';
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back("dxe-emu");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const int argc = int(words.size());
  opterr = 0;
  optind = 0;  // glibc: start again from the first word, state cleared
  Option *open = nullptr;  // a Many or value-less Optional option the next plain word belongs to
  Arg openArg = Arg::None;  // what kind of option it is
  int valueWord = -1;      // the last word taken as an option's value
  std::string mistake;
  for (int c; mistake.empty() && (c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr)) != -1;) {
    if (c == 1) {
      const std::string word = optarg;
      if (open != nullptr) {
        open->values.push_back(word);
        if (openArg == Arg::Optional) open = nullptr;
      } else {
        out->operands.push_back(word);
      }
      continue;
    }
    const std::string word = optind - 1 < argc && optind >= 1 ? words[size_t(optind - 1)] : std::string();
    if (c == ':') {
      const OptionDef *d = ByValue(defs, optopt);
      mistake = (d != nullptr ? Dashed(*d) : word) + " needs a value";
      break;
    }
    if (c == '?') {
      if (optopt != 0 && ByValue(defs, optopt) != nullptr) {
        mistake = Dashed(*ByValue(defs, optopt)) + " takes no value";
      } else if (optopt != 0 && optopt < kLongBase) {
        mistake = std::string("unknown option -") + char(optopt);
      } else {
        const std::string name = word.substr(0, word.find('='));
        // glibc has no word for "ambiguous" in its return value: an unknown name that starts two
        // of ours is one.
        size_t starts = 0;
        for (const OptionDef &d : defs)
          if (name.size() > 2 && std::strncmp(d.name, name.c_str() + 2, name.size() - 2) == 0) ++starts;
        mistake = starts > 1 ? "ambiguous option " + name : "unknown option " + name;
      }
      break;
    }
    const OptionDef *d = ByValue(defs, c);
    if (d == nullptr) {
      mistake = "unknown option " + word;
      break;
    }
    out->options.push_back({d->name, {}});
    Option &o = out->options.back();
    // A value in a word of its own that is itself an option means the value was left out.
    const bool ownWord = optarg != nullptr && optind >= 1 && optarg == argv[size_t(optind - 1)];
    if (ownWord) valueWord = optind - 1;
    if (optarg != nullptr && (optarg[0] == 0 || (ownWord && std::strncmp(optarg, "--", 2) == 0))) {
      mistake = Dashed(*d) + " needs a value";
      break;
    }
    if (optarg != nullptr) o.values.push_back(optarg);
    open = d->arg == Arg::Many || (d->arg == Arg::Optional && optarg == nullptr) ? &o : nullptr;
    openArg = d->arg;
  }
  if (!mistake.empty()) return mistake;
  // In this mode getopt_long ends only at "--" (the words after it are the caller's) or at the end.
  out->sawDashDash = optind >= 2 && optind - 1 != valueWord && words[size_t(optind - 1)] == "--";
  for (int i = optind; i < argc; ++i) out->rest.push_back(words[size_t(i)]);
  return {};
}

std::vector<OptionDef> WithCommonOptions(std::span<const OptionDef> own) {
  std::vector<OptionDef> all(own.begin(), own.end());
  all.push_back({"help", Arg::None, 'h'});
  all.push_back({"quiet", Arg::None, 'q'});
  all.push_back({"verbose", Arg::None, 'v'});
  return all;
}

std::ostream &NullStream() {
  struct Discard : std::streambuf {
    int overflow(int c) override { return c == traits_type::eof() ? traits_type::not_eof(c) : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
  };
  static Discard discard;
  static std::ostream stream(&discard);
  return stream;
}

std::string Conflict(const Parsed &parsed, const char *a, const char *b) {
  return parsed.Has(a) && parsed.Has(b) ? std::string("--") + a + " and --" + b + " cannot be given together" : "";
}

}  // namespace dxe_emu::cli
