#pragma once
// Outbound lines in short form for comparisons: "phase=verifying", "paused=FOCUS_LOST",
// "hello trusted=true", "result ok=false errorCode=CANCELLED", read back as JSON.
#include <string>

#include "browser-helper/src/protocol/json_reader.h"

namespace browser_helper_test {

inline std::string wire_summary(const std::string& line) {
  const auto value = protocol::read_json(line);
  if (!value || !value->member("type") || !value->member("type")->as_string()) return "unreadable: " + line;
  const std::string type = *value->member("type")->as_string();
  const auto text = [&](const char* name) {
    const auto* member = value->member(name);
    return member && member->as_string() ? *member->as_string() : std::string("?");
  };
  const auto flag = [&](const char* name) {
    const auto* member = value->member(name);
    return member && member->as_bool() ? (*member->as_bool() ? "true" : "false") : "?";
  };
  if (type == "phase") return "phase=" + text("phase");
  if (type == "paused") return "paused=" + text("reason");
  if (type == "hello") return "hello trusted=" + std::string(flag("trusted")) + " version=" + text("version");
  if (type == "result") {
    std::string out = "result ok=" + std::string(flag("ok"));
    if (value->member("errorCode")) out += " errorCode=" + text("errorCode");
    if (value->member("extensionId")) out += " extensionId=" + text("extensionId");
    return out;
  }
  return "unknown: " + line;
}

}  // namespace browser_helper_test
