// The command line's number reading and the checks that keep out-of-range values from being
// cut down to something else; the messages and exit codes are seen in program_test.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tts-server/src/app/bearer_token.h"
#include "tts-server/src/app/command_line.h"

namespace qmtts {
namespace {

TEST(LeadingInteger, ReadsLikeAtolAndRefusesOverflow) {
    const struct {
        std::string text;
        std::optional<long long> value;
    } cases[] = {
        {"8080", 8080},   {"abc", 0},   {"", 0},     {"12abc", 12},    {"  7", 7},   {"-1", -1},
        {"+5", 5},        {"0x10", 0},  {"- 3", 0},  {"9223372036854775807", LLONG_MAX},
        {"9223372036854775808", std::nullopt},       {"-99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(leading_integer(c.text), c.value) << c.text;
}

std::variant<ShowVersion, Arguments, UsageError> parse(std::vector<std::string> args) {
    return parse_command_line(args);
}

TEST(CommandLine, PortsOutsideTheRangeAreRefusedRatherThanWrapped) {
    // 4294967296 and 4294967297 would become 0 and 1 as a C int.
    for (const char* port : {"-1", "65536", "70000", "4294967296", "4294967297", "99999999999999999999"}) {
        const auto parsed = parse({"--root", "/r", "--port", port});
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << port;
        EXPECT_EQ(std::get<UsageError>(parsed).reason, "--port must be 0 to 65535");
    }
    for (const auto& [text, port] : std::vector<std::pair<std::string, int>>{{"0", 0}, {"65535", 65535}, {"abc", 0}}) {
        const auto parsed = parse({"--root", "/r", "--port", text});
        ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << text;
        EXPECT_EQ(std::get<Arguments>(parsed).port, port);
    }
}

TEST(CommandLine, OnlyParentIdsThatFitAProcessIdAreWatched) {
    const struct {
        std::string text;
        std::optional<pid_t> watched;
    } cases[] = {
        {"1234", 1234},
        {"1", 1},
        {"2147483647", 2147483647},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        // Cut to 32 bits these would name process 1 and "every process".
        {"4294967297", std::nullopt},
        {"4294967295", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse({"--parent-pid", c.text, "--root", "/r"});
        ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << c.text;
        EXPECT_EQ(std::get<Arguments>(parsed).parent, c.watched) << c.text;
    }
}

TEST(BearerToken, EachValueGivesEightDigitsLeastSignificantNibbleFirst) {
    const std::array<std::uint32_t, 8> values{0x12345678U, 0U, 0xFFFFFFFFU, 0x0000000AU,
                                              0xA0000000U, 0xDEADBEEFU, 1U, 0x80000000U};
    EXPECT_EQ(token_from_values(values), "87654321"
                                         "00000000"
                                         "ffffffff"
                                         "a0000000"
                                         "0000000a"
                                         "feebdaed"
                                         "10000000"
                                         "00000008");
}

TEST(BearerToken, DrawnTokensAreFreshLowerCaseHex) {
    const std::optional<std::string> first = draw_token();
    const std::optional<std::string> second = draw_token();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 64U);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace qmtts
