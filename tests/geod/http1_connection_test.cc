// The HTTP/1.1 connection driven by bytes alone: requests in, answers out.
#include "cmd/geod/http1_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/geod/server.h"
#include "geodb/database.h"

namespace geod {
namespace {

class Http1ConnectionTest : public ::testing::Test {
 protected:
  Http1ConnectionTest()
      : responder_(
            [this](const Request& request) {
              asked_.push_back(std::string(request.method) + " " + std::string(request.path));
              if (request.path == "/echo") {
                return Reply{200,
                             std::string(request.body),
                             true,
                             "text/html; charset=utf-8",
                             {{"content-security-policy", "default-src 'self'"}}};
              }
              if (request.path == "/post-only") {
                return Reply{405, "{}", true, "application/json", {{"allow", "POST"}}};
              }
              return Reply{200, "{\"a\":1}"};
            },
            [this](const Request& request, int status) {
              logged_.push_back(std::string(VersionName(request.version)) + " " +
                                std::to_string(status));
            }),
        connection_(responder_) {}

  // Each call starts from an empty string, so the result is just what this call added. The default
  // limit lets out every answer that is ready.
  std::string Send(std::size_t limit = SIZE_MAX) {
    std::string out;
    connection_.Send(out, limit);
    return out;
  }

  std::vector<std::string> asked_;
  std::vector<std::string> logged_;
  Responder responder_;
  Http1Connection connection_;
};

constexpr const char* kAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 7\r\n"
    "vary: accept-encoding\r\n\r\n{\"a\":1}";

TEST_F(Http1ConnectionTest, PipelinedRequestsAreAnsweredInOrderWithinTheOutputBound) {
  connection_.Receive(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /3 HTTP/1.0\r\n\r\nGET /4 HTTP/1.1\r\nHost: x\r\n\r\n");
  // A limit of one byte: one answer at a time, the rest wait in the input.
  EXPECT_EQ(Send(1), kAnswer);
  // All four requests have been received, but only the first has been handled: the next is taken
  // up when there is room for its answer.
  EXPECT_EQ(asked_, std::vector<std::string>{"GET /1"});
  EXPECT_EQ(Send(1),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 7\r\n"
            "vary: accept-encoding\r\n\r\n");  // HEAD: the headers of GET
  EXPECT_FALSE(connection_.Closing());
  // HTTP/1.0 without keep-alive ends the connection; what follows is not read.
  EXPECT_EQ(Send(),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 7\r\n"
            "vary: accept-encoding\r\nconnection: close\r\n\r\n{\"a\":1}");
  EXPECT_TRUE(connection_.Closing());
  EXPECT_EQ(asked_, (std::vector<std::string>{"GET /1", "HEAD /2", "GET /3"}));
  EXPECT_EQ(logged_, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.0 200"}));
}

TEST_F(Http1ConnectionTest, RefusedRequestGetsTheJsonErrorAndEndsTheConnection) {
  connection_.Receive("GET /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1");
  // The second Content-Length is not yet a whole line, so nothing is refused until its crlf has
  // come.
  EXPECT_EQ(Send(), "");
  connection_.Receive("\r\n\r\nx");
  std::string out = Send();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\n"))
      << out;
  EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << out;
  std::string body = out.substr(out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("{\"error\":400,\"error_message\":\"")) << body;
  EXPECT_TRUE(connection_.Closing());
  EXPECT_TRUE(asked_.empty());
  // The refusal is logged like an answer, though the handler never ran.
  EXPECT_EQ(logged_, std::vector<std::string>{"HTTP/1.1 400"});
}

TEST_F(Http1ConnectionTest, ShutdownEndsTheConnectionWithItsNextAnswer) {
  connection_.Receive("GET /1 HTTP/1.1\r\nHost: x\r\n");
  connection_.Shutdown();
  EXPECT_FALSE(connection_.Closing()) << "a request under way is answered";
  connection_.Receive("\r\n");
  std::string out = Send();
  EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(connection_.Closing());

  // An idle connection stays open for a request already on its way, which
  // is answered and ends it; closing it at once would lose that request.
  Http1Connection idle(responder_);
  idle.Shutdown();
  EXPECT_FALSE(idle.Closing());
  idle.Receive("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string last;
  idle.Send(last, 1 << 16);
  EXPECT_TRUE(last.starts_with("HTTP/1.1 ")) << last;
  EXPECT_NE(last.find("connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(idle.Closing());
}

TEST_F(Http1ConnectionTest, BodiesReachTheHandlerAndRepliesCarryTheirOwnFields) {
  // A POST body at its limit, in pieces smaller than the input the
  // connection takes in one turn: it keeps wanting input until the body ends.
  const std::string body(limits::kMaxRequestBodyBytes, 'q');
  std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body +
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n<b>\r\n0\r\n\r\nGET /post-only HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string out;
  for (std::size_t at = 0; at < request.size(); at += 4096) {
    ASSERT_TRUE(connection_.WantsInput()) << at;
    connection_.Receive(std::string_view(request).substr(at, 4096));
    connection_.Send(out, SIZE_MAX);
  }
  const std::string fields = "content-type: text/html; charset=utf-8\r\ncontent-length: ";
  const std::string own =
      "vary: accept-encoding\r\ncontent-security-policy: default-src 'self'\r\n\r\n";
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + fields + "65536\r\n" + own + body + "HTTP/1.1 200 OK\r\n" +
                     fields + "3\r\n" + own + "<b>" +
                     "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: application/json\r\n"
                     "content-length: 2\r\nallow: POST\r\n\r\n{}");
  EXPECT_EQ(asked_, (std::vector<std::string>{"POST /echo", "POST /echo", "GET /post-only"}));
}

TEST_F(Http1ConnectionTest, AChunkedBodyWhoseFramingOutgrowsTheInputIsRefusedAtOnce) {
  // One byte a chunk: 6 bytes of input a byte of body. Past the input the
  // connection holds for one request it stops reading; the request must
  // then be refused, not left to wait for the request timeout.
  std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t k = 0; k < limits::kMaxRequestBodyBytes / 2; ++k) request += "1\r\nq\r\n";
  request += "0\r\n\r\n";
  std::string out;
  std::size_t at = 0;
  for (; at < request.size() && connection_.WantsInput(); at += 4096) {
    connection_.Receive(std::string_view(request).substr(at, 4096));
    connection_.Send(out, SIZE_MAX);
  }
  EXPECT_LT(at, request.size()) << "the whole request was taken in";
  EXPECT_TRUE(out.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << out.substr(0, 200);
  EXPECT_NE(out.find("connection: close\r\n"), std::string::npos);
  EXPECT_NE(out.find("request too large: at most " +
                     std::to_string(limits::kReadBytesPerTurn + limits::kMaxRequestHeadBytes +
                                    limits::kMaxRequestBodyBytes) +
                     " bytes with its head and chunk framing"),
            std::string::npos)
      << out;
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace geod
