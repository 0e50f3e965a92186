#include "browser-helper/src/main/command_line.h"

#include <gtest/gtest.h>

namespace program {
namespace {

struct Case {
  std::vector<std::string> arguments;
  std::optional<CommandLine> expected;
};

TEST(CommandLine, AcceptsExactlyOneModeWrittenExactly) {
  const Case cases[] = {
      {{"--version"}, CommandLine{Mode::Version, ""}},
      {{"--check"}, CommandLine{Mode::Check, ""}},
      {{"--request"}, CommandLine{Mode::Request, ""}},
      {{"--open-settings"}, CommandLine{Mode::OpenSettings, ""}},
      {{"--connect", "/tmp/desktop.sock"}, CommandLine{Mode::Connect, "/tmp/desktop.sock"}},
      // The launcher's process-serial-number argument is dropped wherever it stands.
      {{"--version", "-psn_0_12345"}, CommandLine{Mode::Version, ""}},
      {{"-psn_0_1", "--connect", "-psn_0_2", "relative.sock"}, CommandLine{Mode::Connect, "relative.sock"}},
      {{}, std::nullopt},
      {{"-psn_0_1"}, std::nullopt},
      {{"--connect"}, std::nullopt},
      {{"--connect", "/a", "/b"}, std::nullopt},
      {{"--VERSION"}, std::nullopt},
      {{"--connect=/tmp/desktop.sock"}, std::nullopt},
      {{"--version", "--check"}, std::nullopt},
      {{"/tmp/desktop.sock", "--connect"}, std::nullopt},
      {{"-v"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    EXPECT_EQ(parse_command_line(c.arguments), c.expected) << shown;
  }
}

}  // namespace
}  // namespace program
