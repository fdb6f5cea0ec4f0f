// The flag parser alone: what each form of a value gives the configuration.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/cli.h"

namespace ferrow::cli {
namespace {

struct Parsed {
  config::Config cfg;
  Flags flags;
};

// Parses `args` (without the program name) from the defaults main() sets.
Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  p.cfg.TunnelServerURL = "wss://tunnel.invalid/ws";
  p.cfg.TunnelPorts = {"*"};
  auto app = NewApp(p.cfg, p.flags);
  args.insert(args.begin(), "ferrow-runner");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Parse(*app, p.cfg, static_cast<int>(argv.size()), argv.data());
  return p;
}

// Every text flag, with the field it fills.
struct TextFlag {
  const char* flag;
  std::string config::Config::*field;
};
const TextFlag kTextFlags[] = {
    {"--connect", &config::Config::ConnectionString},
    {"--mission-id", &config::Config::MissionID},
    {"--auth", &config::Config::AuthString},
    {"--server", &config::Config::ServerURL},
    {"--auth-type", &config::Config::AuthType},
    {"--prompt", &config::Config::PromptFile},
    {"--key-file", &config::Config::KeyFile},
    {"--cdp-url", &config::Config::CDPUrl},
    {"--work-dir", &config::Config::WorkDir},
    {"--tunnel-server", &config::Config::TunnelServerURL},
    {"--profile", &config::Config::ProfileAddr},
};

// An empty value is empty in both forms, whether the flag has a default or
// not; it never takes the flag's own name or the next word, and a value
// that begins with "-" is still a value.
TEST(Flags, EveryTextFlagTakesAnEmptyValueInBothFormsAndDashValuesAfterTheEquals) {
  for (const auto& f : kTextFlags) {
    const std::string flag = f.flag;
    SCOPED_TRACE(flag);
    struct Case {
      std::vector<std::string> args;
      std::string want;
    };
    const Case cases[] = {
        {{flag, ""}, ""},
        {{flag + "="}, ""},
        {{flag, "v1", flag, ""}, ""},  // given again: the empty value wins
        {{flag + "=-x"}, "-x"},
        {{flag + "=--debug"}, "--debug"},
        {{flag, "v1"}, "v1"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      auto args = c.args;
      args.push_back("--no-update");  // the next word stays a flag
      Parsed p = ParseArgs(args);
      EXPECT_EQ(p.cfg.*f.field, c.want);
      EXPECT_TRUE(p.flags.no_update);
      EXPECT_TRUE(p.flags.positional.empty()) << ::testing::PrintToString(p.flags.positional);
      EXPECT_FALSE(p.cfg.Debug);
    }
  }
}

TEST(Flags, AnEmptyListValueAddsNoEntryInBothForms) {
  struct ListFlag {
    const char* flag;
    std::vector<std::string> config::Config::*field;
  };
  const ListFlag lists[] = {
      {"--tunnel-ports", &config::Config::TunnelPorts}, {"--mcp", &config::Config::MCPServers},
      {"--exec", &config::Config::ExecCmds},            {"--sandbox-rw", &config::Config::SandboxRWDirs},
      {"--sandbox-ro", &config::Config::SandboxRODirs},
  };
  for (const auto& l : lists) {
    const std::string flag = l.flag;
    SCOPED_TRACE(flag);
    Parsed p = ParseArgs({flag, "", flag + "=", flag, "a", flag, "", "--no-update"});
    EXPECT_EQ(p.cfg.*l.field, std::vector<std::string>{"a"});
    EXPECT_TRUE(p.flags.no_update);
    EXPECT_TRUE(p.flags.positional.empty()) << ::testing::PrintToString(p.flags.positional);
    EXPECT_EQ(ParseArgs({flag + "=-x"}).cfg.*l.field, std::vector<std::string>{"-x"});
  }
}

}  // namespace
}  // namespace ferrow::cli
