/*
 * Serializes a JsonValue tree by recursive descent, appending to one string that all levels share.
 * Both entry points call write_value and differ only in the starting depth: -1 for compact, 0 for
 * indented. A false from any level stops the walk at once, and the entry point then drops the
 * partly written text, so a caller gets whole JSON or nothing.
 */
#include "capture-server/src/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "capture-server/src/text/utf8.h"

namespace qmaudio {

namespace {

bool write_string(const std::string& text, std::string& out) {
  // Checked before the opening quote, so the loop can copy bytes of 0x80 and above unchanged.
  if (!is_valid_utf8(text)) return false;
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

template <typename Number>
void write_number(Number value, std::string& out) {
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// `depth` below 0 writes the compact form; otherwise nested members go on lines of their
// own, two spaces per level.
void new_line(int depth, std::string& out) {
  if (depth < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

bool write_value(const JsonValue& value, std::string& out, int depth) {
  // A negative depth is passed down unchanged, so nested values stay compact too; 0 becomes 1,
  // which indents members by two spaces.
  const int inner = depth < 0 ? depth : depth + 1;
  const auto& storage = value.storage();
  if (std::holds_alternative<std::nullptr_t>(storage)) {
    out += "null";
  } else if (auto* b = std::get_if<bool>(&storage)) {
    out += *b ? "true" : "false";
  } else if (auto* i = std::get_if<std::int64_t>(&storage)) {
    write_number(*i, out);
  } else if (auto* u = std::get_if<std::uint64_t>(&storage)) {
    write_number(*u, out);
  } else if (auto* d = std::get_if<double>(&storage)) {
    // JSON has no spelling for NaN or infinity, so the whole write fails.
    if (!std::isfinite(*d)) return false;
    write_number(*d, out);  // shortest form that reads back the same; 1.0 is "1"
  } else if (auto* s = std::get_if<std::string>(&storage)) {
    return write_string(*s, out);
  } else if (auto* a = std::get_if<JsonArray>(&storage)) {
    out.push_back('[');
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k > 0) out.push_back(',');
      new_line(inner, out);
      if (!write_value((*a)[k], out, inner)) return false;
    }
    // An empty array stays [] even when indented; otherwise the closing bracket drops back to this
    // value's own level.
    if (!a->empty()) new_line(depth, out);
    out.push_back(']');
  } else if (auto* o = std::get_if<JsonObject>(&storage)) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : *o) {
      if (!first) out.push_back(',');
      first = false;
      new_line(inner, out);
      if (!write_string(key, out)) return false;
      out += depth < 0 ? ":" : " : ";
      if (!write_value(member, out, inner)) return false;
    }
    if (!o->empty()) new_line(depth, out);
    out.push_back('}');
  }
  return true;
}

}  // namespace

std::optional<std::string> write_json(const JsonValue& value) {
  std::string out;
  if (!write_value(value, out, -1)) return std::nullopt;
  return out;
}

std::optional<std::string> write_pretty_json(const JsonValue& value) {
  std::string out;
  if (!write_value(value, out, 0)) return std::nullopt;
  return out;
}

}  // namespace qmaudio
