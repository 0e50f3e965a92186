#include "capture-server/src/json/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture-server/src/text/utf8.h"

namespace qmaudio {

namespace {

constexpr int kMaxDepth = 512;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document() {
    skip_space();
    if (at_ >= text_.size() || (text_[at_] != '{' && text_[at_] != '[')) return std::nullopt;
    JsonValue value;
    if (!parse_value(0, value)) return std::nullopt;
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool consume(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Values are written into `out` rather than returned, which keeps the recursion cheap.
  bool parse_value(int depth, JsonValue& out) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') return parse_object(depth, out);
    if (c == '[') return parse_array(depth, out);
    if (c == '"') {
      auto s = parse_string();
      if (!s) return false;
      out = JsonValue(std::move(*s));
      return true;
    }
    if (consume("true")) out = JsonValue(true);
    else if (consume("false")) out = JsonValue(false);
    else if (consume("null")) out = JsonValue(nullptr);
    else return parse_number(out);
    return true;
  }

  bool parse_object(int depth, JsonValue& out) {
    ++at_;
    JsonObject object;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      out = JsonValue(std::move(object));
      return true;
    }
    for (;;) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      auto key = parse_string();
      if (!key) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      JsonValue member;
      if (!parse_value(depth + 1, member)) return false;
      object.insert_or_assign(std::move(*key), std::move(member));
      skip_space();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_] != '}') return false;
      ++at_;
      out = JsonValue(std::move(object));
      return true;
    }
  }

  bool parse_array(int depth, JsonValue& out) {
    ++at_;
    JsonArray array;
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      out = JsonValue(std::move(array));
      return true;
    }
    for (;;) {
      array.emplace_back();
      if (!parse_value(depth + 1, array.back())) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (text_[at_] != ']') return false;
      ++at_;
      out = JsonValue(std::move(array));
      return true;
    }
  }

  std::optional<unsigned> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, value, 16);
    if (error != std::errc() || end != text_.data() + at_ + 4) return std::nullopt;
    at_ += 4;
    return value;
  }

  static void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::optional<std::string> parse_string() {
    ++at_;
    std::string out;
    std::size_t run_start = at_;
    for (;;) {
      if (at_ >= text_.size()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out.append(text_.substr(run_start, at_ - run_start));
        ++at_;
        if (!is_valid_utf8(out)) return std::nullopt;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        ++at_;
        continue;
      }
      out.append(text_.substr(run_start, at_ - run_start));
      ++at_;
      if (at_ >= text_.size()) return std::nullopt;
      char escape = text_[at_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto high = hex4();
          if (!high) return std::nullopt;
          std::uint32_t cp = *high;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!consume("\\u")) return std::nullopt;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(cp, out);
          break;
        }
        default: return std::nullopt;
      }
      run_start = at_;
    }
  }

  bool parse_number(JsonValue& out) {
    std::size_t start = at_;
    auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
    bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    if (!digit()) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      integral = false;
      ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integral) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        out = JsonValue(i);
        return true;
      }
      std::uint64_t u = 0;
      if (!negative) {
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          out = JsonValue(u);
          return true;
        }
      }
    }
    // Out-of-range magnitudes read as infinity, which no route accepts as a value.
    std::string copy(first, last);
    out = JsonValue(std::strtod(copy.c_str(), nullptr));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<JsonValue> read_json(std::string_view text) { return Reader(text).document(); }

std::optional<JsonObject> read_json_object(std::string_view text) {
  auto value = read_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return *value->as_object();
}

}  // namespace qmaudio
