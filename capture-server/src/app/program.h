#pragma once
// The quillmarsh-audio program: lists the system's voices, or runs the capture server
// until it is told to stop or its parent is gone.

#include <string>
#include <vector>

namespace qmaudio {

inline constexpr const char* helperVersion = "0.5.3";

// `args` are the arguments after the program name. Never returns: exit code 0 after
// `voices` or a finished shutdown, 1 when the shutdown watchdog fires, 2 for a command
// line error or a listener that could not start.
[[noreturn]] void run_program(const std::vector<std::string>& args);

}  // namespace qmaudio
