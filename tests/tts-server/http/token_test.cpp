// The bearer token guards every request, routed or not, before any body is looked at; and
// the body limit holds for those that pass.

#include <gtest/gtest.h>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {
namespace {

using TokenTest = SpeechServerTest;

TEST_F(TokenTest, EveryRouteAndUnknownPathRefusesAWrongAuthorization) {
    const std::string& token = ready_.token;
    std::string flipped = token;
    flipped[17] = flipped[17] == 'a' ? 'b' : 'a';
    const std::optional<std::string> headers[] = {
        std::nullopt,
        "",
        "bearer " + token,
        "BEARER " + token,
        "Bearer " + token.substr(0, 63),
        "Bearer " + token + "0",
        "Bearer " + flipped,
        "Bearer ",
        "Bearer  " + token,
        "Basic " + token,
        token,
    };
    const std::pair<std::string, std::string> routes[] = {
        {"GET", "/version"},   {"GET", "/status"},  {"POST", "/load"}, {"POST", "/unload"},
        {"POST", "/synthesize"}, {"GET", "/nothing"}, {"POST", "/version"}, {"DELETE", "/status"},
    };
    for (const auto& header : headers) {
        for (const auto& [method, path] : routes) {
            const Reply reply = exchange(ready_.port, method, path, header, "{}");
            EXPECT_EQ(reply.status, 401) << method << " " << path << " with " << header.value_or("<none>");
            EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
        }
    }
    // Nothing of the refused requests ran: no model was loaded, nothing unloaded.
    EXPECT_EQ(loaded_record(), "null");
}

TEST_F(TokenTest, TheRightTokenReachesTheRoutesAndOnlyThem) {
    EXPECT_EQ(get("/version").status, 200);
    EXPECT_EQ(get("/nothing").status, 404);
    EXPECT_EQ(exchange(ready_.port, "DELETE", "/status", bearer()).status, 404);
    EXPECT_EQ(post("/version", "{}").status, 404);
}

TEST_F(TokenTest, BodiesAboveOneMebibyteAreRefusedBeforeAnyHandler) {
    // A mebibyte exactly is read (and is not JSON); one byte more is not.
    const Reply over = post("/load", std::string(1048576, ' ') + "x");
    EXPECT_EQ(over.status, 413);
    const Reply at_limit = post("/load", std::string(1048575, ' ') + "x");
    EXPECT_EQ(at_limit.status, 400);
    EXPECT_EQ(at_limit.body, R"({"error":"bad_request","detail":"family, path and sha256 are required"})");
}

}  // namespace
}  // namespace tts_server_testing
