#pragma once
// The machine-read lines on standard output: one READY line at start, a STATE line each
// time the number of running recordings is reported. Nothing else goes there.

#include <cstdint>
#include <mutex>
#include <string>

namespace qmaudio {

namespace ReadyLine {
// "QUILLMARSH_AUDIO_READY " + {"pid","port","token","version"} compact, line feed included.
std::string render(std::uint16_t port, const std::string& token, const std::string& version, int pid);
}  // namespace ReadyLine

// "QUILLMARSH_AUDIO_STATE {"recording":N}" and a line feed.
std::string state_line(long recording);

// Writes each line in one piece under one lock, so lines from different threads never
// interleave.
class StatusOutput {
 public:
  void write_line(const std::string& line);
  void write_state(long recording) { write_line(state_line(recording)); }

 private:
  std::mutex stdoutLock_;
};

}  // namespace qmaudio
