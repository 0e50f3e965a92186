/*
 * Turns the argument list into a command or an error text. Only `serve` takes options: they are
 * collected as text first and checked once the whole list has been read, the root before the pid.
 */
#include "capture-server/src/app/command_line.h"

#include <cstdint>
#include <optional>
#include <sys/stat.h>

#include "capture-server/src/text/signed_decimal.h"

namespace qmaudio {

namespace {

// A signed 32-bit decimal with an optional sign.
std::optional<std::int32_t> read_int32(const std::string& text) {
  const std::optional<std::int64_t> value = read_signed_decimal(text);
  // The range is checked in 64 bits before narrowing, so 2147483648 gives nothing instead of
  // wrapping.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "voices" && args[0] != "serve"))
    return CommandLineError{"usage: quillmarsh-audio serve --root <abs dir> --parent-pid <pid>"};
  if (args[0] == "voices") return VoicesCommand{};

  std::optional<std::string> root;
  std::optional<std::string> parent;
  // Options come as name and value pairs, so a trailing name is an error; a repeated option keeps
  // its last value.
  for (std::size_t at = 1; at < args.size(); at += 2) {
    const std::string& name = args[at];
    if (at + 1 >= args.size()) return CommandLineError{name + " needs a value"};
    const std::string& value = args[at + 1];
    if (name == "--root") root = value;
    else if (name == "--parent-pid") parent = value;
    else return CommandLineError{"unknown argument " + name};
  }

  if (!root || !root->starts_with("/")) return CommandLineError{"--root must be an absolute directory"};
  if (!is_directory(*root)) return CommandLineError{"--root " + *root + " is not a directory"};
  std::optional<std::int32_t> pid = parent ? read_int32(*parent) : std::nullopt;
  // A missing option, text that is not a number, and any value below 2 all end here.
  if (!pid || *pid < 2) return CommandLineError{"--parent-pid must be a pid"};
  return ServeCommand{*root, *pid};
}

}  // namespace qmaudio
