#pragma once
// The command line: one or two dashes, value after a blank or '=', booleans with optional =true/=false.
#include <string>
#include <vector>

namespace zs::app {

struct Options {
  std::string mode = "auto";
  std::string port = "8282";
  bool guiOnly = false;
  bool checkUpdate = false;
  bool version = false;
};

struct ParseOutcome {
  enum Kind { Run, Help, Bad } kind = Run;
  std::string error;  // for Bad: the first line written before the option list
};

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out);
// The option list with help texts and defaults.
std::string usageText(const std::string& program);

}  // namespace zs::app
