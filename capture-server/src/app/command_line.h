#pragma once
// The program's command line: `voices`, or `serve --root <abs dir> --parent-pid <pid>`.

#include <string>
#include <variant>
#include <vector>

namespace qmaudio {

struct VoicesCommand {};
struct ServeCommand {
  std::string root;
  int parentPid = 0;
};
// Its message follows "quillmarsh-audio: " on standard error; the exit code is 2.
struct CommandLineError {
  std::string message;
};

using CommandLine = std::variant<VoicesCommand, ServeCommand, CommandLineError>;

// `args` are the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace qmaudio
