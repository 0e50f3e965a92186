#pragma once

namespace qmtts {

// The whole program: reads the command line, answers --version, checks the root and the
// port, sets up the process (SIGPIPE ignored, parent watch, engine log lines, token) and
// serves until the listening loop ends. Returns the exit code: 0 for --version or an ended
// loop, 1 when the server cannot bind or listen, 2 for command-line, root and token errors.
int run_program(int argc, char** argv);

}  // namespace qmtts
