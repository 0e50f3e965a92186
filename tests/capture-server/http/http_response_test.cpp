#include <cmath>
#include <gtest/gtest.h>

#include "capture-server/src/http/http_response.h"

namespace qmaudio {
namespace {

TEST(HTTPResponse, JsonReplyCarriesLengthAndClose) {
  HTTPResponse response;
  response.json = JsonObject{{"version", "0.5.3"}, {"ok", true}, {"path", "/a/b"}};
  response.contentType = "text/plain";  // ignored for JSON bodies
  std::string body = R"({"ok":true,"path":"\/a\/b","version":"0.5.3"})";
  EXPECT_EQ(response.serialized(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(HTTPResponse, RawBodyAndSortedExtraHeaders) {
  HTTPResponse response;
  response.body = std::string("\xff\xd8jpeg", 6);
  response.contentType = "image/jpeg";
  response.headers = {{"x-frame-at-ns", "42"}, {"cache-control", "no-store"}, {"B-Upper", "kept"}};
  EXPECT_EQ(response.serialized(),
            "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n"
            "B-Upper: kept\r\ncache-control: no-store\r\nx-frame-at-ns: 42\r\nConnection: close\r\n\r\n"
            "\xff\xd8jpeg");
}

TEST(HTTPResponse, NoContentHasNoBodyHeaders) {
  HTTPResponse response;
  response.status = 204;
  response.json = JsonObject{{"ignored", 1}};
  response.headers = {{"cache-control", "no-store"}};
  EXPECT_EQ(response.serialized(), "HTTP/1.1 204 No Content\r\ncache-control: no-store\r\nConnection: close\r\n\r\n");
}

TEST(HTTPResponse, UnwritableJsonBecomesEmptyObject) {
  HTTPResponse response;
  response.json = JsonObject{{"x", std::nan("")}};
  EXPECT_EQ(response.serialized(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(HTTPResponse, ReasonsAndRefusalCodes) {
  EXPECT_EQ(HTTPResponse::reason(422), "Unprocessable Content");
  EXPECT_EQ(HTTPResponse::reason(418), "Status");
  EXPECT_EQ(HTTPResponse::refusal_code(400), "bad_request");
  EXPECT_EQ(HTTPResponse::refusal_code(413), "payload_too_large");
  EXPECT_EQ(HTTPResponse::refusal_code(431), "request_header_fields_too_large");
  EXPECT_EQ(HTTPResponse::refusal_code(501), "not_implemented");
  EXPECT_EQ(HTTPResponse::error(401, "unauthorized").serialized(),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
            "Connection: close\r\n\r\n{\"error\":\"unauthorized\"}");
}

}  // namespace
}  // namespace qmaudio
