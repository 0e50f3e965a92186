#include "capture-server/src/http/http_response.h"

#include <array>
#include <utility>

#include "capture-server/src/json/json_writer.h"

namespace qmaudio {

namespace {

constexpr std::array<std::pair<int, const char*>, 15> kReasons{{
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Content"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
}};

}  // namespace

std::string HTTPResponse::reason(int status) {
  for (const auto& [code, phrase] : kReasons)
    if (code == status) return phrase;
  return "Status";
}

HTTPResponse HTTPResponse::error(int status, const std::string& code) {
  HTTPResponse response;
  response.status = status;
  response.json = JsonObject{{"error", code}};
  return response;
}

std::string HTTPResponse::refusal_code(int status) {
  std::string code = reason(status);
  for (char& c : code) {
    if (c == ' ') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return code;
}

std::string HTTPResponse::serialized() const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  std::string payload;
  if (status != 204) {
    if (body) {
      payload = *body;
      out += "Content-Type: " + contentType + "\r\n";
    } else {
      payload = write_json(JsonValue(json)).value_or("{}");
      out += "Content-Type: application/json\r\n";
    }
    out += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  }
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += payload;
  return out;
}

}  // namespace qmaudio
