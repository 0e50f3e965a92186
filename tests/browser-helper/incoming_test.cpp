#include "browser-helper/src/protocol/incoming.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

const std::string kOperationMembers =
    R"("operationId":"op-1","kind":"install","folder":"/u/extensions/ext","expectedId":"abcdefghijklmnopabcdefghijklmnop",)"
    R"("name":"Ext","version":"1.0","extensionsRoot":"/u/extensions")";

std::string operation_line(const std::string& members) { return "{\"type\":\"operation\"," + members + "}"; }

enum class Expect { Invalid, Operation, Continue, Cancel };

struct IncomingCase {
  const char* label;
  std::string text;
  Expect expect;
};

class IncomingCases : public ::testing::TestWithParam<IncomingCase> {};

TEST_P(IncomingCases, ParsesOrRefusesTheWholeLine) {
  const auto& param = GetParam();
  const auto parsed = parse_incoming(param.text);
  switch (param.expect) {
    case Expect::Invalid: EXPECT_FALSE(parsed.has_value()); break;
    case Expect::Operation: ASSERT_TRUE(parsed && std::holds_alternative<Operation>(*parsed)); break;
    case Expect::Continue: ASSERT_TRUE(parsed && std::holds_alternative<Continue>(*parsed)); break;
    case Expect::Cancel: ASSERT_TRUE(parsed && std::holds_alternative<Cancel>(*parsed)); break;
  }
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IncomingCases,
    ::testing::Values(
        IncomingCase{"only_line_feed", "\n", Expect::Invalid},
        IncomingCase{"only_whitespace", " \t\r\n\xE2\x80\xA8", Expect::Invalid},
        IncomingCase{"crlf", "{\"type\":\"continue\"}\r\n", Expect::Continue},
        IncomingCase{"unicode_white_space_around", "\xC2\xA0\xE3\x80\x80{\"type\":\"cancel\"}\xE2\x80\x83\n", Expect::Cancel},
        IncomingCase{"continue_extra_member", R"({"extra":[1,{"x":null}],"type":"continue"})", Expect::Continue},
        IncomingCase{"cancel_extra_member", R"({"type":"cancel","reason":7})", Expect::Cancel},
        // Ignored members are ordinary JSON: their names may repeat, at any depth.
        IncomingCase{"continue_repeated_extra_member", R"({"type":"continue","x":1,"x":{"k":1,"k":2}})", Expect::Continue},
        IncomingCase{"operation", operation_line(kOperationMembers) + "\n", Expect::Operation},
        IncomingCase{"operation_type_last", "{" + kOperationMembers + ",\"type\":\"operation\"}", Expect::Operation},
        IncomingCase{"operation_eighth_member", operation_line(kOperationMembers + ",\"x\":\"y\""), Expect::Invalid},
        IncomingCase{"operation_missing_root", operation_line(replace(kOperationMembers, ",\"extensionsRoot\":\"/u/extensions\"", "")), Expect::Invalid},
        IncomingCase{"operation_name_twice", operation_line(kOperationMembers + ",\"name\":\"Ext\""), Expect::Invalid},
        IncomingCase{"operation_version_number", operation_line(replace(kOperationMembers, "\"1.0\"", "1.0")), Expect::Invalid},
        IncomingCase{"operation_version_null", operation_line(replace(kOperationMembers, "\"1.0\"", "null")), Expect::Invalid},
        IncomingCase{"operation_kind_capital", operation_line(replace(kOperationMembers, "\"install\"", "\"Install\"")), Expect::Invalid},
        IncomingCase{"operation_kind_other", operation_line(replace(kOperationMembers, "\"install\"", "\"remove\"")), Expect::Invalid},
        IncomingCase{"operation_member_case", operation_line(replace(kOperationMembers, "\"expectedId\"", "\"expectedID\"")), Expect::Invalid},
        IncomingCase{"no_type", R"({"kind":"continue"})", Expect::Invalid},
        IncomingCase{"type_twice", R"({"type":"continue","type":"continue"})", Expect::Invalid},
        IncomingCase{"type_twice_apart", R"({"type":"cancel","x":1,"type":"continue"})", Expect::Invalid},
        IncomingCase{"operation_type_twice", "{\"type\":\"operation\"," + kOperationMembers + ",\"type\":\"operation\"}", Expect::Invalid},
        IncomingCase{"type_capitals", R"({"type":"CONTINUE"})", Expect::Invalid},
        IncomingCase{"type_not_string", R"({"type":1})", Expect::Invalid},
        IncomingCase{"type_unknown", R"({"type":"hello"})", Expect::Invalid},
        IncomingCase{"two_objects", R"({"type":"continue"}{"type":"continue"})", Expect::Invalid},
        IncomingCase{"not_an_object", R"(["continue"])", Expect::Invalid},
        IncomingCase{"not_json", "continue\n", Expect::Invalid},
        IncomingCase{"not_utf8", "{\"type\":\"continue\",\"x\":\"\xFF\"}", Expect::Invalid},
        IncomingCase{"vertical_tab_inside", "{\"type\":\v\"continue\"}", Expect::Invalid}),
    [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(Incoming, OperationCarriesEveryMember) {
  const auto parsed = parse_incoming(
      R"({"type":"operation","operationId":"id \"7\"","kind":"reload","folder":"/r/extensions/é","expectedId":"e",)"
      R"("name":"N","version":"2","extensionsRoot":"/r/extensions"})");
  ASSERT_TRUE(parsed.has_value());
  const Operation expected{.operation_id = "id \"7\"", .kind = Kind::Reload, .folder = "/r/extensions/\xC3\xA9",
                           .expected_id = "e", .name = "N", .version = "2", .extensions_root = "/r/extensions"};
  EXPECT_EQ(std::get<Operation>(*parsed), expected);
}

}  // namespace
}  // namespace protocol
