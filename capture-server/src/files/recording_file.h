#pragma once
// The files a video monitor records into (movies, WAV files) are created exclusively and
// never through a symbolic link, and are readable only by their owner from the first byte
// on, whatever the umask.

#include <string>

#include "capture-server/src/devices/capture_error.h"

namespace qmaudio {

// A descriptor open for writing, or −1 with errno set (EEXIST for anything at the path).
int create_recording_file(const std::string& path);

// The path's last component, which is how failures name a file.
std::string file_name_of(const std::string& path);

// "cannot create <file name> (errno <error>)".
CaptureError cannot_create(const std::string& path, int error);

}  // namespace qmaudio
