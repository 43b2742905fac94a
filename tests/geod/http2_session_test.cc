// The HTTP/2 session driven by bytes alone: nghttp2's client side makes the
// frames, the session answers them, the client reads what came back.
#include "cmd/geod/http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/geod/server.h"

namespace geod {
namespace {

// What the client has seen of one stream. The callbacks of Client fill it in piece by piece as
// bytes are fed, so it may describe an answer that is still incomplete.
struct Response {
  // Holds the pseudo-header field ":status" among the others. A repeated field keeps its last
  // value.
  std::map<std::string, std::string> headers;
  std::string body;
  // Means something only when reset is true: 0 is also the code NO_ERROR, so it cannot serve as
  // the sign that no reset came.
  std::uint32_t resetCode = 0;  // RST_STREAM from the server
  bool reset = false;
};

// nghttp2's client, fed from and drained into strings.
class Client {
 public:
  // Queues the client's SETTINGS at once, so the first Take starts with the connection preface and
  // that frame and has to reach the server before anything else. The session gets the address of
  // this object for its callbacks, which is why a Client cannot be copied.
  explicit Client(std::vector<nghttp2_settings_entry> settings = {}) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_client_new(&session_, callbacks, this);
    // nghttp2 keeps its own copy of the callbacks, so they can go as soon as the session has been
    // created.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Client() { nghttp2_session_del(session_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request with the usual pseudo-header fields (or `fields` alone).
  std::int32_t Get(const std::string& path,
                   std::vector<std::pair<std::string, std::string>> extra = {}, bool usual = true) {
    std::vector<std::pair<std::string, std::string>> fields;
    // With usual false the path is ignored and extra must supply the pseudo-header fields too;
    // this is how a test leaves one out.
    if (usual) {
      fields = {{":method", "GET"},
                {":scheme", "https"},
                {":path", path},
                {":authority", "geo.example.test"}};
    }
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    // References and not copies, because nva points into these strings. nghttp2 copies names and
    // values when the request is submitted, so they need not outlive the call.
    for (auto& [name, value] : fields) {
      // NO_INDEX keeps the fields out of the HPACK dynamic table, so a later request cannot shrink
      // to references to an earlier one.
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NO_INDEX});
    }
    // Returns the new stream's id, the key into responses. Without a data provider the HEADERS
    // frame also ends the stream, so the request is complete with no body.
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }

  // A request with `body` as its DATA frames, sent as the windows allow.
  std::int32_t Send(const std::string& method, const std::string& path, std::string body) {
    auto source = std::make_unique<Body>(Body{std::move(body), 0});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = readBody;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "x"}};
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    bodies_.push_back(std::move(source));
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  }

  // Only queues the frame. Call Take between Get and Reset: nghttp2 drops a request that is still
  // in its queue when its stream is reset, and the server would see neither.
  void Reset(std::int32_t stream) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }

  // Every frame submitted so far, as bytes.
  std::string Take() {
    std::string out;
    const std::uint8_t* data = nullptr;
    ssize_t n;
    // The pointer is good only until the next call, so each piece is copied at once. Zero means
    // that nothing is left to send; an error is negative and ends the loop as well.
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }

  void Feed(const std::string& bytes) {
    // The callbacks run inside this call, so responses and goaway are up to date when it returns.
    // Replies of the protocol itself, such as a SETTINGS acknowledgement, are queued for the next
    // Take.
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size());
  }

  // An entry appears with the first header, data or reset of its stream, so count() tells whether
  // anything came. Indexing creates the entry and must not come before such a check.
  std::map<std::int32_t, Response> responses;
  bool goaway = false;
  std::uint32_t goawayCode = 0;

 private:
  static Client& of(void* self) { return *static_cast<Client*>(self); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* self) {
    of(self)
        .responses[frame->hd.stream_id]
        .headers[std::string(reinterpret_cast<const char*>(name), nameLength)] =
        std::string(reinterpret_cast<const char*>(value), valueLength);
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                    std::size_t length, void* self) {
    // Appended, because a body may come in several pieces.
    of(self).responses[stream].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    Client& client = of(self);
    // GOAWAY concerns the whole connection and RST_STREAM a single stream, so they are recorded in
    // different places.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      client.goaway = true;
      client.goawayCode = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Response& response = client.responses[frame->hd.stream_id];
      response.reset = true;
      response.resetCode = frame->rst_stream.error_code;
    }
    return 0;
  }

  struct Body {
    std::string bytes;
    std::size_t sent;
  };
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* body = static_cast<Body*>(source->ptr);
    std::size_t n = std::min(length, body->bytes.size() - body->sent);
    body->bytes.copy(reinterpret_cast<char*>(buffer), n, body->sent);
    body->sent += n;
    if (body->sent == body->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Body>> bodies_;
};

// Returns the unpacked text, or an empty string if the data is not one complete gzip stream that
// unpacks to at most 64 KiB.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept the gzip format only, so a body in the zlib
  // format would fail.
  inflateInit2(&stream, 16 + MAX_WBITS);
  std::string out(64 * 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&stream, Z_FINISH);
  // Z_FINISH asks for everything in one call, so any result but Z_STREAM_END means damaged or cut
  // data or too small a buffer.
  out.resize(result == Z_STREAM_END ? stream.total_out : 0);
  inflateEnd(&stream);
  return out;
}

// The session under test with a handler that answers every path with a
// body of its own and counts what it was asked.
class Http2SessionTest : public ::testing::Test {
 protected:
  Http2SessionTest()
      : responder_(
            [this](const Request& request) {
              asked_.push_back(std::string(request.path));
              if (request.path == "/long") return Reply{200, std::string(2000, 'x')};
              if (request.path == "/echo") {
                return Reply{200,
                             std::string(request.method) + " " + std::string(request.body),
                             true,
                             "text/plain; charset=utf-8",
                             {{"content-security-policy", "default-src 'self'"}}};
              }
              return Reply{200, "{\"path\":\"" + std::string(request.path) + "\"}"};
            },
            {}),
        session_(std::make_unique<Http2Session>(responder_)) {}

  // Client to session and back, until neither has anything more to say.
  bool Exchange(Client& client, std::uint64_t nowMs = 1000, int rounds = 8) {
    bool open = true;
    for (int round = 0; round < rounds; ++round) {
      std::string request = client.Take();
      if (!request.empty()) open = session_->Receive(request, nowMs) && open;
      std::string reply;
      session_->Send(reply, SIZE_MAX);
      if (request.empty() && reply.empty()) break;
      client.Feed(reply);
    }
    return open;
  }

  std::vector<std::string> asked_;
  Responder responder_;
  // A pointer, so that a test can start again with a new session, and thus a new connection state,
  // on the same responder.
  std::unique_ptr<Http2Session> session_;
};

TEST_F(Http2SessionTest, AnswersRequestsWithTheirHeadersAndGzipWherePays) {
  Client client;
  // This body is only 24 bytes long, so it goes out as it is although the client accepts gzip.
  std::int32_t small = client.Get("/ip/192.0.2.1", {{"accept-encoding", "gzip"}});
  std::int32_t plain = client.Get("/long");
  // The client prefers br, but gzip is what it gets.
  std::int32_t gzipped = client.Get("/long", {{"accept-encoding", "br;q=1, gzip;q=0.5"}});
  std::int32_t refused = client.Get("/long", {{"accept-encoding", "gzip;q=0"}});
  // gzip refused by name is not taken back by "*", as over HTTP/1.1.
  std::int32_t refusedBeforeAny = client.Get("/long", {{"accept-encoding", "gzip;q=0, *"}});
  ASSERT_TRUE(Exchange(client));
  EXPECT_EQ(asked_.size(), 5u);

  const Response& first = client.responses[small];
  EXPECT_EQ(first.headers.at(":status"), "200");
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(first.headers.at("vary"), "accept-encoding");
  EXPECT_EQ(first.headers.count("content-encoding"), 0u) << "below kMinGzipBodyBytes";
  EXPECT_EQ(first.body, "{\"path\":\"/ip/192.0.2.1\"}");
  EXPECT_EQ(first.headers.at("content-length"), std::to_string(first.body.size()));

  EXPECT_EQ(client.responses[plain].body, std::string(2000, 'x'));
  EXPECT_EQ(client.responses[plain].headers.count("content-encoding"), 0u);
  EXPECT_EQ(client.responses[refused].headers.count("content-encoding"), 0u);
  EXPECT_EQ(client.responses[refusedBeforeAny].headers.count("content-encoding"), 0u);
  const Response& compressed = client.responses[gzipped];
  EXPECT_EQ(compressed.headers.at("content-encoding"), "gzip");
  EXPECT_LT(compressed.body.size(), 100u);
  EXPECT_EQ(gunzip(compressed.body), std::string(2000, 'x'));
}

TEST_F(Http2SessionTest, HeadBeyondTheLimitGets431AndAtTheLimitIsAnswered) {
  // The head counts :method, :path, :authority and every field's name and
  // value: here 3+7 + 13+5 + 16+10 = 54 bytes before the filler field.
  const std::size_t fixed = 54 + std::strlen("x-filler");
  Client client;
  // x-filler adds 8 bytes to the 54, so 8192 - 62 = 8130 filler bytes reach the limit exactly.
  // :scheme is sent too but does not count.
  std::int32_t at = client.Get(
      "/ip/192.0.2.1", {{"x-filler", std::string(limits::kMaxRequestHeadBytes - fixed, 'a')}});
  std::int32_t over = client.Get(
      "/ip/192.0.2.1", {{"x-filler", std::string(limits::kMaxRequestHeadBytes - fixed + 1, 'a')}});
  ASSERT_TRUE(Exchange(client));
  // Both requests share a connection: the refusal of one must not disturb the other.
  EXPECT_EQ(client.responses[at].headers.at(":status"), "200");
  EXPECT_EQ(client.responses[over].headers.at(":status"), "431");
  EXPECT_EQ(client.responses[over].body,
            geodb::ErrorJson(431, "request header fields too large: at most 8192 bytes in all"));
  EXPECT_EQ(asked_.size(), 1u) << "a refused request never reaches the handler";
}

TEST_F(Http2SessionTest, StreamResetInTheSameInputAsItsRequestIsNotAnswered) {
  Client client;
  std::int32_t cancelled = client.Get("/ip/192.0.2.1");
  // Taken before the reset is queued, so that the batch holds the whole request and then its
  // RST_STREAM.
  std::string batch = client.Take();
  client.Reset(cancelled);
  std::int32_t kept = client.Get("/ip/192.0.2.2");
  batch += client.Take();
  ASSERT_TRUE(session_->Receive(batch, 1000));
  std::string reply;
  session_->Send(reply, SIZE_MAX);
  client.Feed(reply);
  EXPECT_EQ(asked_, std::vector<std::string>{"/ip/192.0.2.2"});
  // Not even a header came back. A session that answered each request as soon as its head was read
  // would fail here, as it would not yet have seen the reset.
  EXPECT_EQ(client.responses.count(cancelled), 0u);
  EXPECT_EQ(client.responses[kept].headers.at(":status"), "200");
}

// A WINDOW_UPDATE frame as a client could send it, whatever its window.
std::string windowUpdate(std::int32_t stream, std::uint32_t increment) {
  // The first five bytes of the frame header: a length of 4 in three bytes, type 8 (WINDOW_UPDATE)
  // and no flags. The stream id completes the header, and the increment is the payload.
  std::string frame = {0, 0, 4, 8, 0};
  for (std::uint32_t value : {static_cast<std::uint32_t>(stream), increment}) {
    // Highest byte first: stream 1 becomes 0, 0, 0, 1. The cast keeps only the low byte of each
    // shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(value >> shift);
  }
  return frame;
}

TEST_F(Http2SessionTest, ResetFloodsSpendTheBudgetAndEndWithEnhanceYourCalm) {
  // Each stream a whole request, then reset in the same input: by the
  // client, or by the session for the client's window overflow.
  struct Kind {
    const char* what;
    bool clientResets;
  };
  for (Kind kind : {Kind{"client RST_STREAM", true}, Kind{"stream window overflow", false}}) {
    asked_.clear();
    // A new session for each kind, so that the second does not start with a budget the first has
    // already spent.
    session_ = std::make_unique<Http2Session>(responder_);
    Client client;
    std::string batch = client.Take();
    // The loop includes the burst itself and so makes one reset more than the budget holds. All
    // come at the same time, so nothing is refilled in between.
    for (std::uint32_t i = 0; i <= limits::kResetStreamBurst; ++i) {
      std::int32_t stream = client.Get("/ip/192.0.2.1");
      batch += client.Take();
      if (kind.clientResets) {
        client.Reset(stream);
        batch += client.Take();
      } else {
        // 0x7fffffff is the largest increment a frame can carry and also the largest window
        // allowed. Added to a window that is already above zero it overflows, and the session has
        // to reset the stream itself.
        batch += windowUpdate(stream, 0x7fffffff);
      }
    }
    // One input, as one read of a fast client gives it.
    EXPECT_FALSE(session_->Receive(batch, 1000)) << kind.what;
    std::string reply;
    session_->Send(reply, SIZE_MAX);
    client.Feed(reply);
    EXPECT_TRUE(session_->Calmed()) << kind.what;
    EXPECT_TRUE(client.goaway) << kind.what;
    EXPECT_EQ(client.goawayCode, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM))
        << kind.what;
    // This covers the streams reset before the budget ran out as well.
    EXPECT_TRUE(asked_.empty()) << kind.what << ": no reset stream is answered";
    // Checked after Send, as the GOAWAY has to leave before the session can be done.
    EXPECT_TRUE(session_->Finished()) << kind.what;
  }
}

TEST_F(Http2SessionTest, ResetsWithinTheBudgetLeaveTheConnectionOpen) {
  Client client;
  // Half the budget at once, then the same again after the budget refilled.
  for (std::uint64_t now :
       {1000u, 1000u + 1000u * limits::kResetStreamBurst / limits::kResetStreamsPerSecond}) {
    std::string batch = client.Take();
    // Each round resets three quarters of the burst, so the two together exceed it by half. They
    // pass only because the second comes after the time in which a whole burst is refilled.
    for (std::uint32_t i = 0; i < limits::kResetStreamBurst * 3 / 4; ++i) {
      std::int32_t stream = client.Get("/ip/192.0.2.1");
      batch += client.Take();
      client.Reset(stream);
      batch += client.Take();
    }
    ASSERT_TRUE(session_->Receive(batch, now));
  }
  // A plain request on the same connection shows that it still answers after all those resets.
  std::int32_t last = client.Get("/ip/192.0.2.9");
  ASSERT_TRUE(Exchange(client, 200'000));
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(client.responses[last].headers.at(":status"), "200");
}

TEST_F(Http2SessionTest, HugeHeaderBlocksOnStreamsThatCannotBeAnsweredHoldLittle) {
  // The client's window is shut: no answer's body can leave, every stream
  // stays open with its head decoded.
  Client client({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::size_t sent = 0;
  for (std::uint32_t i = 0; i < limits::kMaxConcurrentStreams; ++i) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Six fields of 10,000 bytes make 60,000 for each stream, far beyond the head limit of 8192.
    for (int f = 0; f < 6; ++f) {
      fields.push_back(
          {"x-filler-" + std::to_string(f), std::string(10'000, static_cast<char>('a' + f))});
    }
    client.Get("/ip/192.0.2.1", fields);
    std::string bytes = client.Take();
    sent += bytes.size();
    // An oversized head costs only its own stream, so the session must go on accepting input.
    ASSERT_TRUE(session_->Receive(bytes, 1000));
    std::string reply;
    session_->Send(reply, SIZE_MAX);
    client.Feed(reply);
  }
  // HPACK's Huffman code takes 5 bits for a, c and e and 6 for b, d and f, so the 60,000 bytes of
  // values leave as about 41,000. The check makes sure that the load was really sent.
  EXPECT_GT(sent, 4'000'000u);  // 6 MB decoded
  // Without open streams the bound below would prove nothing, as finished streams could have been
  // freed.
  EXPECT_TRUE(session_->HasOpenStreams());
  std::size_t held = session_->HeldBytes();
  std::printf("%zu bytes of header blocks sent on %u streams; the session holds %zu bytes\n", sent,
              limits::kMaxConcurrentStreams, held);
  // Far below the 6 MB decoded, so the session cannot be keeping the heads of its open streams.
  EXPECT_LT(held, 256u * 1024u);
}

TEST_F(Http2SessionTest, MalformedRequestsAreResetByTheProtocol) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}}},
      {"no :method", {{":scheme", "https"}, {":path", "/ip/192.0.2.1"}, {":authority", "x"}}},
      {"no :scheme", {{":method", "GET"}, {":path", "/ip/192.0.2.1"}, {":authority", "x"}}},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}},
      {"an empty field name",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/ip/192.0.2.1"}, {"", "v"}}},
      {"an upper-case field name",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/ip/192.0.2.1"}, {"X-A", "v"}}},
      {"content-length without its body",
       {{":method", "GET"},
        {":scheme", "https"},
        {":path", "/ip/192.0.2.1"},
        {"content-length", "5"}}},
  };
  for (const Case& c : cases) {
    asked_.clear();
    session_ = std::make_unique<Http2Session>(responder_);
    Client client;
    std::int32_t stream = client.Get("", c.fields, false);
    // A valid request on the same connection, to show that the error ends only the stream it
    // occurred on.
    std::int32_t good = client.Get("/ip/192.0.2.1");
    Exchange(client);
    EXPECT_TRUE(client.responses[stream].reset) << c.what;
    EXPECT_EQ(client.responses[stream].resetCode,
              static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR))
        << c.what;
    EXPECT_EQ(client.responses[stream].headers.count(":status"), 0u) << c.what;
    // Indexing gives an empty string for a missing status, so the check fails with the name of the
    // case where at() would throw.
    EXPECT_EQ(client.responses[good].headers[":status"], "200") << c.what;
    EXPECT_EQ(asked_, std::vector<std::string>{"/ip/192.0.2.1"}) << c.what;
  }
}

TEST_F(Http2SessionTest, RequestBodiesReachTheHandlerThroughTheWindowWithinTheirLimits) {
  // The stream window is 16 KiB: a larger body flows only as the session
  // opens it again.
  struct Case {
    std::string method;
    std::size_t bodyBytes;
    std::string status;
  };
  const Case cases[] = {
      {"POST", 0, "200"},
      {"POST", 5, "200"},
      {"POST", limits::kHttp2InitialWindowBytes + 1, "200"},
      {"POST", limits::kMaxRequestBodyBytes, "200"},
      {"POST", limits::kMaxRequestBodyBytes + 1, "413"},
      {"GET", limits::kMaxOtherRequestBodyBytes, "200"},
      {"GET", limits::kMaxOtherRequestBodyBytes + 1, "413"},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " of " + std::to_string(c.bodyBytes) + " bytes";
    asked_.clear();
    session_ = std::make_unique<Http2Session>(responder_);
    Client client;
    std::string body(c.bodyBytes, 'b');
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    std::int32_t stream = client.Send(c.method, "/echo", body);
    Exchange(client, 1000, 64);
    const Response& response = client.responses[stream];
    ASSERT_EQ(response.headers.count(":status"), 1u) << what;
    EXPECT_EQ(response.headers.at(":status"), c.status) << what;
    if (c.status == "200") {
      EXPECT_EQ(response.headers.at("content-type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(response.headers.at("content-security-policy"), "default-src 'self'") << what;
      EXPECT_EQ(response.body, c.method + " " + body) << what;
    } else {
      EXPECT_EQ(response.headers.at("content-type"), "application/json") << what;
      std::size_t limit =
          c.method == "POST" ? limits::kMaxRequestBodyBytes : limits::kMaxOtherRequestBodyBytes;
      EXPECT_EQ(response.body, geodb::ErrorJson(413, "request body too large: at most " +
                                                         std::to_string(limit) + " bytes"))
          << what;
      EXPECT_TRUE(asked_.empty()) << what;
    }
  }
}

TEST_F(Http2SessionTest, BodiesBeyondWhatOneConnectionMayHoldAreRefusedUnprocessed) {
  // Three bodies at their limit sent side by side: at most two are held at
  // once, and a stream that would pass that is reset with REFUSED_STREAM.
  Client client;
  std::vector<std::int32_t> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(client.Send("POST", "/echo", std::string(limits::kMaxRequestBodyBytes, 'x')));
  }
  Exchange(client, 1000, 64);
  int answered = 0, refused = 0;
  for (std::int32_t stream : streams) {
    const Response& response = client.responses[stream];
    if (response.reset) {
      EXPECT_EQ(response.resetCode, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
      EXPECT_EQ(response.headers.count(":status"), 0u);
      ++refused;
    } else {
      EXPECT_EQ(response.headers.at(":status"), "200");
      EXPECT_EQ(response.body, "POST " + std::string(limits::kMaxRequestBodyBytes, 'x'));
      ++answered;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_EQ(answered + refused, 3);
  EXPECT_EQ(asked_.size(), static_cast<std::size_t>(answered));
  EXPECT_LT(session_->HeldBytes(), limits::kMaxHttp2HeldBodyBytes) << "bodies are let go";
}

}  // namespace
}  // namespace geod
