// The bearer token guards every request, routed or not, before any body is looked at; and
// for those that pass, bodies are read as their framing says, up to one limit whatever the
// content type.

#include <gtest/gtest.h>

#include <cstdio>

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

// A POST with the token and the given header lines (each ending in CRLF) before the body.
std::string raw_post(const std::string& bearer, const std::string& path, const std::string& headers,
                     const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " + bearer +
           "\r\n" + headers + "\r\n" + body;
}

// The body in chunks of at most 64 KiB.
std::string chunked(const std::string& body) {
    std::string framed;
    constexpr std::size_t k_chunk = 65536;
    for (std::size_t at = 0; at < body.size(); at += k_chunk) {
        const std::string piece = body.substr(at, k_chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

TEST_F(TokenTest, BodiesUpToOneMebibyteReachTheHandlersWhateverTheirContentType) {
    // 900 KB: form-encoded bodies, curl's default, must not meet a smaller limit of their own.
    const std::string body =
        R"({"family":"x","path":"p","sha256":"s","pad":")" + std::string(900 * 1000, 'a') + R"("})";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string type : {"", "Content-Type: application/x-www-form-urlencoded\r\n",
                                   "Content-Type: application/json\r\n", "Content-Type: text/plain\r\n"}) {
        const Reply reply = tts_server_testing::exchange(ready_.port, raw_post(bearer(), "/load", type + length, body));
        EXPECT_EQ(reply.status, 400) << type;
        EXPECT_EQ(reply.body, R"({"error":"bad_family","detail":"x"})") << type;
    }
}

TEST_F(TokenTest, ABodyIsWhatItsFramingSaysAndARequestWithoutOneHasNone) {
    const std::string required_load = R"({"error":"bad_request","detail":"family, path and sha256 are required"})";
    const std::string required_synthesis = R"({"error":"bad_request","detail":"text, language and out are required"})";
    const std::string bad_family = R"({"family":"x","path":"p","sha256":"s"})";
    const struct {
        std::string path;
        std::string headers;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        // Neither a length nor a transfer coding, as curl -X POST sends it: nothing is waited for.
        {"/unload", "", "", 200, R"({"ok":true})"},
        {"/load", "", "", 400, required_load},
        {"/synthesize", "", "", 400, required_synthesis},
        {"/load", "Content-Type: application/x-www-form-urlencoded\r\n", "", 400, required_load},
        {"/unload", "Content-Length: 0\r\n", "", 200, R"({"ok":true})"},
        {"/load", "Transfer-Encoding: chunked\r\n", chunked(bad_family), 400, R"({"error":"bad_family","detail":"x"})"},
        {"/unload", "Transfer-Encoding: chunked\r\n", chunked("anything"), 200, R"({"ok":true})"},
        // A chunked body meets the same limit as one with a length.
        {"/load", "Transfer-Encoding: chunked\r\n", chunked(std::string(1048577, ' ')), 413, ""},
        {"/unload", "Transfer-Encoding: chunked\r\n", chunked(std::string(1048577, ' ')), 413, ""},
    };
    for (const auto& c : cases) {
        const Reply reply = tts_server_testing::exchange(ready_.port, raw_post(bearer(), c.path, c.headers, c.body));
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.headers;
        EXPECT_EQ(reply.body, c.reply) << c.path << " " << c.headers;
    }
}

}  // namespace
}  // namespace tts_server_testing
