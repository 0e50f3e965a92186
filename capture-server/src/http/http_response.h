#pragma once
// A route's answer and its bytes on the wire.

#include <map>
#include <optional>
#include <string>

#include "capture-server/src/json/json_value.h"

namespace qmaudio {

struct HTTPResponse {
  int status = 200;
  JsonObject json;                       // the body unless `body` is set
  std::optional<std::string> body;       // a raw body (an image, a WAV file)
  std::string contentType = "application/json";  // of a raw body only
  std::map<std::string, std::string> headers;    // extra header lines

  // Status line, headers, empty line and body; every response closes the connection.
  std::string serialized() const;

  static std::string reason(int status);
  // {"error": code} under the status.
  static HTTPResponse error(int status, const std::string& code);
  // The error code of a refusal: the reason phrase lower-cased, spaces as underscores.
  static std::string refusal_code(int status);
};

}  // namespace qmaudio
