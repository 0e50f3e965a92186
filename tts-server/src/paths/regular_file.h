#pragma once

// Client-named files are read only when they are regular files. Opening without blocking
// and checking the opened file (not the name) keeps a FIFO or device planted under the
// root from stalling the engine, and closes the gap between a check and the open.

#include <string>

namespace qmtts {

// A read-only descriptor of the regular file at path, or -1 for anything else.
int open_regular_file(const std::string& path);

// Whether fd is open on a regular file.
bool is_regular_file(int fd);

}  // namespace qmtts
