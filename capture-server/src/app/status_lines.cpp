/*
 * Builds the READY and STATE lines with their line feeds and writes each under a lock.
 */
#include "capture-server/src/app/status_lines.h"

#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/standard_streams.h"

namespace qmaudio {

std::string ReadyLine::render(std::uint16_t port, const std::string& token, const std::string& version, int pid) {
  JsonObject ready{{"pid", pid}, {"port", static_cast<int>(port)}, {"token", token}, {"version", version}};
  // If the object cannot be written as JSON, the line still goes out, with "{}" in its place.
  return "QUILLMARSH_AUDIO_READY " + write_json(JsonValue(std::move(ready))).value_or("{}") + "\n";
}

std::string state_line(long recording) {
  return "QUILLMARSH_AUDIO_STATE {\"recording\":" + std::to_string(recording) + "}\n";
}

void StatusOutput::write_line(const std::string& line) {
  std::lock_guard guard(stdoutLock_);
  write_standard_output(line);
}

}  // namespace qmaudio
