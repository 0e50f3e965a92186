#include <gtest/gtest.h>
#include <string>

#include "capture-server/src/http/http_parser.h"

namespace qmaudio {
namespace {

using HTTPParser::Complete;
using HTTPParser::Incomplete;
using HTTPParser::Refuse;

// A request line and host header padded with one header line to exactly `size` bytes.
std::string header_section_of(std::size_t size) {
  std::string section = "GET /health HTTP/1.1\r\nX-Pad: ";
  section.append(size - section.size(), 'a');
  return section;
}

HTTPRequest complete(const std::string& data) {
  auto outcome = HTTPParser::parse(data);
  EXPECT_TRUE(std::holds_alternative<Complete>(outcome)) << data;
  if (auto* done = std::get_if<Complete>(&outcome)) return done->request;
  return {};
}

std::optional<Refuse> refused(const std::string& data) {
  auto outcome = HTTPParser::parse(data);
  if (auto* refuse = std::get_if<Refuse>(&outcome)) return *refuse;
  return std::nullopt;
}

bool incomplete(const std::string& data) { return std::holds_alternative<Incomplete>(HTTPParser::parse(data)); }

TEST(HTTPParser, HeaderSectionLimit) {
  EXPECT_EQ(header_section_of(16384).size(), 16384u);
  complete(header_section_of(16384) + "\r\n\r\n");
  auto over = refused(header_section_of(16385) + "\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
  EXPECT_EQ(over->drain, 0);

  EXPECT_TRUE(incomplete(std::string(16384, 'a')));
  auto unterminated = refused(std::string(16385, 'a'));
  ASSERT_TRUE(unterminated);
  EXPECT_EQ(unterminated->status, 431);
}

TEST(HTTPParser, RefusalsTable) {
  struct Case {
    const char* name;
    std::string data;
    int status;
  };
  const Case cases[] = {
      {"not UTF-8", "GET / HTTP/1.1\r\nX-A: \xff\r\n\r\n", 431},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"two pieces", "GET /\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2\r\n\r\n", 400},
      {"empty request line", "\r\n\r\n", 400},
      {"line without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"transfer-encoding wins", "POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab", 501},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"length with blank inside", "POST / HTTP/1.1\r\nContent-Length: 1 0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    auto refusal = refused(c.data);
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->status, c.status) << c.name;
    EXPECT_EQ(refusal->drain, 0) << c.name;
  }
}

TEST(HTTPParser, BodyLengths) {
  complete("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(complete("POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc").body, "abc");

  std::string max_head = "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
  EXPECT_EQ(complete(max_head + std::string(1048576, 'x')).body.size(), 1048576u);

  auto too_large = refused("POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(100, 'x'));
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->drain, 1048577 - 100);

  EXPECT_TRUE(incomplete("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"));
  EXPECT_EQ(complete("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789abcde").body, "0123456789");
}

// While only the body is missing the head is at hand, so the server can see the token early.
TEST(HTTPParser, AnIncompleteRequestShowsItsHeadOnceTheHeadIsWhole) {
  auto waiting_body = HTTPParser::parse("POST /decode?x=1 HTTP/1.1\r\nAuthorization: Bearer t\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(std::holds_alternative<Incomplete>(waiting_body));
  const auto& head = std::get<Incomplete>(waiting_body).head;
  ASSERT_TRUE(head);
  EXPECT_EQ(head->path, "/decode");
  EXPECT_EQ(head->headers.at("authorization"), "Bearer t");
  EXPECT_EQ(head->body, "");

  auto waiting_head = HTTPParser::parse("POST /decode HTTP/1.1\r\nAuthorization: Bearer t\r\n");
  ASSERT_TRUE(std::holds_alternative<Incomplete>(waiting_head));
  EXPECT_FALSE(std::get<Incomplete>(waiting_head).head);
}

TEST(HTTPParser, HeadersAndTarget) {
  HTTPRequest request = complete(
      "get /a%20b/c?x=1&x=2&flag&name=%41b+c&e= HTTP/1.1\r\n"
      "Host: here:8080\r\n"
      "X-Value: \t one: two \t\r\n"
      "Content-Length : 5\r\n"
      "AUTHORIZATION: Bearer t\r\n"
      "authorization: Bearer last\r\n\r\n");
  EXPECT_EQ(request.method, "get");
  EXPECT_EQ(request.path, "/a%20b/c");
  EXPECT_EQ(request.headers.at("host"), "here:8080");
  EXPECT_EQ(request.headers.at("x-value"), "one: two");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer last");
  // A blank before the colon is part of the name, so there is no body to wait for.
  EXPECT_EQ(request.headers.at("content-length "), "5");
  EXPECT_TRUE(request.body.empty());
  EXPECT_EQ(request.query.at("x"), "2");
  EXPECT_EQ(request.query.at("flag"), "");
  EXPECT_EQ(request.query.at("name"), "Ab+c");
  EXPECT_EQ(request.query.at("e"), "");
}

TEST(HTTPParser, QueryOfAnInvalidReferenceIsEmpty) {
  EXPECT_TRUE(complete("GET /v?a=1|2 HTTP/1.1\r\n\r\n").query.empty());
  EXPECT_TRUE(complete("GET /v?a=%zz HTTP/1.1\r\n\r\n").query.empty());
  EXPECT_TRUE(complete("GET /v HTTP/1.1\r\n\r\n").query.empty());
  EXPECT_EQ(complete("GET /v?after=3#frag HTTP/1.1\r\n\r\n").query.at("after"), "3");
}

}  // namespace
}  // namespace qmaudio
