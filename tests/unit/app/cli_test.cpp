/*
 * Checks command-line parsing, the usage text, the update-check address and the memory limit taken
 * from the environment. parseOptions fills an Options and returns a kind along with an error text.
 * Flags take one or two dashes and a value given after "=" or as the next argument. Parsing stops
 * at "--" or at the first argument that is not an option.
 */
#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/server_body.h"
#include "app/update_check.h"

using namespace zs::app;

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode, port;
    bool gui, check, version;
  } cases[] = {
      {{}, "auto", "8282", false, false, false},
      {{"--port=9000", "-mode", "desktop"}, "desktop", "9000", false, false, false},
      {{"-port", "9000", "--mode=service"}, "service", "9000", false, false, false},
      {{"--gui-only", "-check-update=false", "--version=true"}, "auto", "8282", true, false, true},
      {{"-gui-only=1", "--port", "abc"}, "auto", "abc", true, false, false},
      {{"--port=", "--", "--mode=x"}, "auto", "", false, false, false},  // "--" ends the options
      {{"stray", "--mode=x"}, "auto", "8282", false, false, false},      // so does a non-option
  };
  for (auto& c : cases) {
    Options o;
    auto r = parseOptions(c.args, o);
    EXPECT_EQ(r.kind, ParseOutcome::Run) << r.error;
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.guiOnly, c.gui);
    EXPECT_EQ(o.checkUpdate, c.check);
    EXPECT_EQ(o.version, c.version);
  }
}

TEST(CommandLine, Refusals) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string error;
  } cases[] = {
      {{"--bogus"}, ParseOutcome::Bad, "flag provided but not defined: -bogus"},
      {{"--port"}, ParseOutcome::Bad, "flag needs an argument: -port"},
      {{"--version=maybe"}, ParseOutcome::Bad, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---mode=x"}, ParseOutcome::Bad, "bad flag syntax: ---mode=x"},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
  };
  for (auto& c : cases) {
    Options o;
    auto r = parseOptions(c.args, o);
    EXPECT_EQ(r.kind, c.kind) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
  // The usage text mixes English and Portuguese descriptions, and both are checked as they stand.
  auto usage = usageText("zeltopanel-sync");
  for (const char* part : {"-mode string", "auto|desktop|service (default \"auto\")", "API port (default \"8282\")",
                           "Only start GUI (connect to existing)", "Imprime a versão e sai", "-check-update"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
}

TEST(UpdateCheck, AddressRule) {
  struct Case { const char* api; const char* want; } cases[] = {
      {"https://x.example/api/v1", "https://x.example/api/v1/sync-updates/check?current=1.0.32"},
      {"https://x.example/api/v1///", "https://x.example/api/v1/sync-updates/check?current=1.0.32"},
      {"https://x.example", "https://x.example/api/v1/sync-updates/check?current=1.0.32"},
      {"https://x.example/api/v2/", "https://x.example/api/v2/sync-updates/check?current=1.0.32"},
      {"///", ""},
      {"", ""},
  };
  // Trailing slashes are stripped and /api/v1 is added when no /api/vN is present. An empty
  // address, or one of only slashes, gives "".
  for (auto& c : cases) EXPECT_EQ(updateCheckURL(c.api, "1.0.32"), c.want) << c.api;
  // The version is form-encoded in the query: the space becomes "+" and "&" becomes "%26".
  EXPECT_EQ(updateCheckURL("http://h/api/v1", "1.0 beta&x"), "http://h/api/v1/sync-updates/check?current=1.0+beta%26x");
}

TEST(MemoryLimit, ReadFromEnvironment) {
  unsetenv("ZELTO_SYNC_MEMORY_LIMIT");
  EXPECT_EQ(memoryLimitBytes() / 1048576, 8796093022207LL);
  setenv("ZELTO_SYNC_MEMORY_LIMIT", "512MiB", 1);
  // "512MiB" is read as 512 << 20 = 536870912 bytes. An unreadable value such as "lots" gives the
  // same result as no variable at all.
  EXPECT_EQ(memoryLimitBytes(), 512LL << 20);
  setenv("ZELTO_SYNC_MEMORY_LIMIT", "lots", 1);
  EXPECT_EQ(memoryLimitBytes() / 1048576, 8796093022207LL);
  // The variable is removed so later tests in the process see it unset.
  unsetenv("ZELTO_SYNC_MEMORY_LIMIT");
}
