/*
 * Parses the command line against the fixed kFlags table and renders the usage text from the same
 * table. parseOptions walks the arguments, stops at the first non-option or "--", and splits
 * name=value. It looks the name up, then either sets a boolean or takes a value from after '=' or
 * from the next argument. -h and -help give Help; other unknown names and syntax errors give Bad
 * with a message.
 */
#include "app/cli.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace zs::app {

namespace {

struct Flag {
  const char* name;
  bool isBool;
  const char* help;
  // An empty string means no "(default …)" suffix in the usage text.
  const char* defaultText;  // shown when not empty
};

// The usage text lists flags in this order, and parseOptions' dispatch relies on these exact
// names.
const Flag kFlags[] = {
    {"check-update", true, "Consulta o servidor por nova versão e sai (Fase I4)", ""},
    {"gui-only", true, "Only start GUI (connect to existing)", ""},
    {"mode", false, "auto|desktop|service", "auto"},
    {"port", false, "API port", "8282"},
    {"version", true, "Imprime a versão e sai", ""},
};

// Only these twelve spellings are accepted; a value such as "yes" or "on" is a parse error.
bool parseBoolValue(const std::string& v, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) if (v == t) { out = true; return true; }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) if (v == f) { out = false; return true; }
  return false;
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (auto& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}", f.name, f.isBool ? "" : " string", f.help);
    if (*f.defaultText) out += fmt::format(" (default {})", goQuote(f.defaultText));
    out += "\n";
  }
  return out;
}

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A lone "-" or any word not starting with '-' ends parsing, and the remaining arguments are
    // ignored.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return {ParseOutcome::Bad, "bad flag syntax: " + arg};
    bool hasValue = false;
    std::string value;
    // The split is at the first '=', so "-port=80=1" gives the value "80=1".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = nullptr;
    for (auto& f : kFlags)
      if (name == f.name) flag = &f;
    if (!flag) {
      if (name == "h" || name == "help") return {ParseOutcome::Help, ""};
      return {ParseOutcome::Bad, "flag provided but not defined: -" + name};
    }
    if (flag->isBool) {
      bool v = true;
      // A boolean never takes the next argument. In "-version false", version becomes true and
      // "false" ends parsing.
      if (hasValue && !parseBoolValue(value, v))
        return {ParseOutcome::Bad, fmt::format("invalid boolean value {} for -{}: parse error", goQuote(value), name)};
      if (name == "gui-only") out.guiOnly = v;
      else if (name == "check-update") out.checkUpdate = v;
      else out.version = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {ParseOutcome::Bad, "flag needs an argument: -" + name};
      // The next argument is taken even when it starts with '-', so "-port -x" sets the port to
      // "-x".
      value = args[++i];
    }
    if (name == "mode") out.mode = value;
    else out.port = value;
  }
  return {};
}

}  // namespace zs::app
