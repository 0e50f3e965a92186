#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "capture-server/src/app/command_line.h"

namespace qmaudio {
namespace {

std::string error_of(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  auto* error = std::get_if<CommandLineError>(&parsed);
  return error ? error->message : "";
}

TEST(CommandLine, Errors) {
  std::string dir = std::filesystem::temp_directory_path().string();
  std::string file = dir + "/qma-command-line-file";
  std::ofstream(file) << "x";
  const std::string usage = "usage: quillmarsh-audio serve --root <abs dir> --parent-pid <pid>";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, usage},
      {{"Serve"}, usage},
      {{"VOICES"}, usage},
      {{"serve", "--root"}, "--root needs a value"},
      {{"serve", "--verbose", "yes"}, "unknown argument --verbose"},
      {{"serve", "--verbose"}, "--verbose needs a value"},
      {{"serve"}, "--root must be an absolute directory"},
      {{"serve", "--root", "relative", "--parent-pid", "2"}, "--root must be an absolute directory"},
      {{"serve", "--root", file, "--parent-pid", "2"}, "--root " + file + " is not a directory"},
      {{"serve", "--root", dir}, "--parent-pid must be a pid"},
      {{"serve", "--root", dir, "--parent-pid", "1"}, "--parent-pid must be a pid"},
      {{"serve", "--root", dir, "--parent-pid", "0"}, "--parent-pid must be a pid"},
      {{"serve", "--root", dir, "--parent-pid", "-5"}, "--parent-pid must be a pid"},
      {{"serve", "--root", dir, "--parent-pid", "abc"}, "--parent-pid must be a pid"},
      {{"serve", "--root", dir, "--parent-pid", "2147483648"}, "--parent-pid must be a pid"},
      {{"serve", "--root", dir, "--parent-pid", " 5"}, "--parent-pid must be a pid"},
      {{"serve", "--parent-pid", "7", "--root", "nope"}, "--root must be an absolute directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.args), c.message) << ::testing::PrintToString(c.args);
  std::filesystem::remove(file);
}

TEST(CommandLine, Commands) {
  EXPECT_TRUE(std::holds_alternative<VoicesCommand>(parse_command_line({"voices", "ignored"})));
  auto serve = parse_command_line({"serve", "--root", "/tmp", "--parent-pid", "+2147483647", "--root", "/"});
  ASSERT_TRUE(std::holds_alternative<ServeCommand>(serve));
  EXPECT_EQ(std::get<ServeCommand>(serve).root, "/");  // a later occurrence replaces an earlier one
  EXPECT_EQ(std::get<ServeCommand>(serve).parentPid, 2147483647);
  EXPECT_TRUE(std::holds_alternative<ServeCommand>(parse_command_line({"serve", "--root", "/tmp", "--parent-pid", "2"})));
}

}  // namespace
}  // namespace qmaudio
