/*
 * Bytes from the client go into nghttp2, whose callbacks gather each request in a stream object
 * and note its id once it is complete or can already be refused. Receive builds the answers after
 * the whole input is parsed, and Send pulls the resulting frames out of nghttp2, which reads the
 * bodies back from the same stream objects. Both directions share the connection's reset budget,
 * the set of streams with a reset queued and the total of request body bytes held. Those three
 * change inside callbacks too, so a change to one callback has to keep them in step with the
 * others.
 */
#include "cmd/geod/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cmd/geod/http1.h"
#include "cmd/geod/server.h"

namespace geod {

/// What one request stream keeps: the fields the router needs, as long as
/// the head is within its limit, and the answer while it is sent.
struct Http2Session::Stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  http1::AcceptEncoding acceptEncoding;
  std::size_t headBytes = 0;     // :method, :path, :authority and every field
  std::size_t decodedBytes = 0;  // everything decoded, trailers included
  std::size_t bodyBytes = 0;
  std::size_t fieldCount = 0;  // header fields but the pseudo-header ones
  // Set when END_STREAM arrives. If the answer ends while this is still false, frameSent resets
  // the stream so that the client can stop sending.
  bool requestComplete = false;
  bool queued = false;  // in completed_
  bool answered = false;
  std::string requestBody;  // until the request is answered
  std::string body;         // the answer's body, sent from `sent` on
  std::size_t sent = 0;

  bool headTooLarge() const { return headBytes > limits::kMaxRequestHeadBytes; }
  bool tooManyFields() const { return fieldCount > limits::kMaxRequestFields; }
  // A head over its limits has its method wiped, so such a POST falls under the smaller limit of
  // 1,024 bytes from then on.
  std::size_t maxBodyBytes() const {
    return method == "POST" ? limits::kMaxRequestBodyBytes : limits::kMaxOtherRequestBodyBytes;
  }
  bool bodyTooLarge() const { return bodyBytes > maxBodyBytes(); }
};

/// nghttp2's allocations, counted: each block carries its size in front.
struct Http2Session::Allocator {
  // A whole alignment unit rather than sizeof(size_t), so that the pointer handed out keeps the
  // alignment malloc gave the block.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  std::size_t held = 0;
  // Holds the address of this object, so an Allocator must stay where it was built for as long as
  // the session uses it.
  nghttp2_mem mem{this, &Allocator::allocate, &Allocator::release, &Allocator::zeroed,
                  &Allocator::resize};

  // `held` counts the bytes asked for, without the prefix: with a 16-byte header, a request for
  // 100 bytes takes 116 from malloc and adds 100.
  static void* allocate(std::size_t size, void* self) {
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    static_cast<Allocator*>(self)->held += size;
    return block + kHeader;
  }
  static void release(void* pointer, void* self) {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    static_cast<Allocator*>(self)->held -= size;
    std::free(block);
  }
  static void* zeroed(std::size_t count, std::size_t size, void* self) {
    // Refuses a product that would wrap around to a small block; testing `size` first keeps the
    // division from dividing by zero.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* pointer = allocate(count * size, self);
    if (pointer != nullptr) std::memset(pointer, 0, count * size);
    return pointer;
  }
  static void* resize(void* pointer, std::size_t size, void* self) {
    if (pointer == nullptr) return allocate(size, self);
    char* block = static_cast<char*>(pointer) - kHeader;
    std::size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    auto* grown = static_cast<char*>(std::realloc(block, size + kHeader));
    // After a failed realloc the old block is still valid, so its stored size and `held` stay as
    // they were. On success only the difference counts: growing 100 to 250 bytes adds 150.
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    auto* allocator = static_cast<Allocator*>(self);
    allocator->held = allocator->held - old + size;
    return grown + kHeader;
  }
};

namespace {

constexpr std::string_view kHeadTooLarge =
    "request header fields too large: at most 8192 bytes in all";
constexpr std::string_view kTooManyFields = "too many header fields: at most 100";
static_assert(limits::kMaxRequestHeadBytes == 8192 && limits::kMaxRequestFields == 100,
              "the refusal texts name the limits");

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// Names are literals unless `copyName`; values are copied by nghttp2 when
// submitted.
nghttp2_nv field(std::string_view name, std::string_view value, bool copyName = false) {
  // With NO_COPY_NAME nghttp2 keeps the name's pointer until the frame is sent, which is after
  // answer() has returned. A name that lives in the Answer must therefore be passed with
  // `copyName`. The const_casts only satisfy nghttp2's field type.
  return {
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
      static_cast<std::uint8_t>(copyName ? NGHTTP2_NV_FLAG_NONE : NGHTTP2_NV_FLAG_NO_COPY_NAME)};
}

}  // namespace

// The functions nghttp2 calls while it parses input or produces output; `self` is the session
// given to nghttp2_session_server_new3. Returning 0 carries on, a temporal failure resets one
// stream, and another error ends the parse in Receive.
struct Http2Callbacks {
  static Http2Session& of(void* self) { return *static_cast<Http2Session*>(self); }

  // Null for a stream that is closed or was not registered by beginHeaders, so callers test the
  // result before using it.
  static Http2Session::Stream* stream(nghttp2_session* session, std::int32_t id) {
    return static_cast<Http2Session::Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // Trailers arrive as HEADERS of another category and are passed over here, so their fields add
  // to the stream that already exists.
  static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& s = of(self);
    auto owned = std::make_unique<Http2Session::Stream>();
    owned->id = frame->hd.stream_id;
    // nghttp2 gets a plain pointer while streams_ owns the object; the unique_ptr keeps that
    // address fixed when the map rehashes. Failing here drops the object before anything else
    // refers to it.
    if (nghttp2_session_set_stream_user_data(session, owned->id, owned.get()) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s.streams_[owned->id] = std::move(owned);
    return 0;
  }

  // Runs once for each decoded field, trailers included, and adds it to the counts before deciding
  // whether to keep it. For example, a :path of 8,000 bytes counts 8,005 with its name; a
  // user-agent of 200 bytes adds 210, and the sum of 8,215 passes 8,192.
  static int header(nghttp2_session* session, const nghttp2_frame* frame,
                    const std::uint8_t* nameData, std::size_t nameLength,
                    const std::uint8_t* valueData, std::size_t valueLength, std::uint8_t,
                    void* self) {
    Http2Session::Stream* st = stream(session, frame->hd.stream_id);
    if (st == nullptr) return 0;
    std::string_view name = view(nameData, nameLength);
    std::string_view value = view(valueData, valueLength);
    st->decodedBytes += name.size() + value.size();
    if (st->decodedBytes > limits::kMaxDecodedHeadBytes) {
      // Reset unanswered, against the reset budget.
      of(self).resetQueued(st->id);
      // Makes nghttp2 reset this stream alone; the connection and its other streams go on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (name == ":scheme") return 0;
    st->headBytes += name.size() + value.size();
    if (!name.starts_with(':')) ++st->fieldCount;
    // The counts only grow, so once a limit is passed each later field ends here too and cannot
    // fill the method or path again.
    if (st->headTooLarge() || st->tooManyFields()) {
      // Answered 431; nothing of it is kept.
      std::string().swap(st->method);
      std::string().swap(st->path);
      return 0;
    }
    if (name == ":method") {
      st->method.assign(value);
    } else if (name == ":path") {
      st->path.assign(value);
    } else if (name == "accept-encoding") {
      st->acceptEncoding.Add(value);
    }
    return 0;
  }

  static int dataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                       const std::uint8_t* data, std::size_t length, void* self) {
    Http2Session& s = of(self);
    Http2Session::Stream* st = stream(session, id);
    // Data may still arrive for a stream whose reset is queued; it is dropped, so nothing is added
    // to the held total for it.
    if (st == nullptr || s.resetsQueued_.contains(id)) return 0;
    st->bodyBytes += length;
    // A POST body of exactly 65,536 bytes passes and one more byte is refused. Later chunks of the
    // same body come through here as well, and `queued` keeps the id from being listed twice.
    if (st->bodyTooLarge()) {
      if (!st->queued) {
        // Refused at once, without waiting for the rest of the body.
        st->queued = true;
        s.completed_.push_back(id);
      }
      s.releaseBody(*st);
      return 0;
    }
    if (st->queued) return 0;
    // Two bodies of 65,536 bytes fill the limit of 131,072 exactly; a further byte on a third
    // stream is refused until an answer or a closed stream releases some.
    if (s.heldBodyBytes_ + length > limits::kMaxHttp2HeldBodyBytes) {
      // Not processed: the client may send it again once others are answered.
      s.releaseBody(*st);
      // Inserted directly rather than through resetQueued: frameSent then finds the id and spends
      // nothing, so this refusal does not cost the client any reset budget.
      s.resetsQueued_.insert(id);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    // nghttp2 counts the bytes as consumed on return and opens the windows
    // again (WINDOW_UPDATE) as they are.
    st->requestBody.append(view(data, length));
    s.heldBodyBytes_ += length;
    return 0;
  }

  static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    Http2Session& s = of(self);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        // END_STREAM may come on the head, the last DATA frame or the trailers, which is why both
        // frame types are handled alike. A stream already queued for an oversized body is marked
        // complete but not queued again.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          Http2Session::Stream* st = stream(session, frame->hd.stream_id);
          if (st == nullptr) return 0;
          st->requestComplete = true;
          if (!st->queued) {
            st->queued = true;
            s.completed_.push_back(st->id);
          }
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        // The client's own reset is charged directly, without an entry in resetsQueued_, since no
        // RST_STREAM goes out that would remove it.
        s.spendReset();
        return 0;
      default:
        return 0;
    }
  }

  // nghttp2 resets a stream for the client's frame (a window overflow, a
  // malformed request) and calls this as it queues the RST_STREAM: counted
  // now, within the input that caused it, not when it is sent.
  static int invalidFrame(nghttp2_session*, const nghttp2_frame* frame, int, void* self) {
    // Stream 0 is the connection itself; an error there does not reset a stream.
    if (frame->hd.stream_id != 0) of(self).resetQueued(frame->hd.stream_id);
    return 0;
  }

  static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    Http2Session& s = of(self);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Counted when queued, if it was queued where the session saw it.
      if (s.resetsQueued_.erase(frame->hd.stream_id) == 0) s.spendReset();
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // An answer given before the request ended (a body too large): the
      // client may stop sending (RFC 9113, 8.1).
      Http2Session::Stream* st = stream(session, frame->hd.stream_id);
      if (st != nullptr && !st->requestComplete) {
        s.resetQueued(st->id);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  // The one place a stream object is destroyed. Its body leaves heldBodyBytes_ first, or the total
  // would stay too high and later bodies would be refused for room that is free.
  static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    Http2Session& s = of(self);
    auto found = s.streams_.find(id);
    if (found == s.streams_.end()) return 0;
    s.releaseBody(*found->second);
    s.streams_.erase(found);
    return 0;
  }

  // Copies the next piece of the answer whenever nghttp2 has room for a DATA frame. A body of
  // 20,000 bytes read in pieces of up to 16,384 gives 16,384, then 3,616 together with EOF, which
  // puts END_STREAM on that frame. The memory is freed then, without waiting for the stream to
  // close.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Http2Session::Stream*>(source->ptr);
    std::size_t n = std::min(length, st->body.size() - st->sent);
    st->body.copy(reinterpret_cast<char*>(buffer), n, st->sent);
    st->sent += n;
    if (st->sent == st->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(st->body);
      st->sent = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(Responder& responder)
    : responder_(responder),
      allocator_(std::make_unique<Allocator>()),
      resetBudget_(limits::kResetStreamBurst) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Http2Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Http2Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Http2Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                               Http2Callbacks::invalidFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Callbacks::streamClosed);

  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
#ifdef GEOD_HAVE_NGHTTP2_MAX_CONTINUATIONS
  nghttp2_option_set_max_continuations(option, limits::kMaxContinuations);
#endif
#ifdef GEOD_HAVE_NGHTTP2_STREAM_RESET_RATE_LIMIT
  // nghttp2's own bound, behind the service's budget, which spends first.
  nghttp2_option_set_stream_reset_rate_limit(option, 2 * limits::kResetStreamBurst,
                                             2 * limits::kResetStreamsPerSecond);
#endif
  if (nghttp2_session_server_new3(&session_, callbacks, this, option, &allocator_->mem) != 0) {
    session_ = nullptr;
  }
  // The session has taken its own copy of the callbacks and options, so both go here, whether or
  // not it was created.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (session_ == nullptr) {
    failed_ = true;
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits::kHttp2InitialWindowBytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  // Only queued here; the settings go out with the first Send. On failure the session is kept, and
  // the destructor frees it.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    failed_ = true;
  }
}

// The body runs before the members are destroyed, so allocator_ is still there for nghttp2 to free
// its memory through.
Http2Session::~Http2Session() {
  // The session's callbacks may still touch the streams while it goes.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// A stream can be reported more than once, by several fields past the decoded limit for instance;
// the insert makes it cost a single reset.
void Http2Session::resetQueued(std::int32_t id) {
  if (resetsQueued_.insert(id).second) spendReset();
}

// Starting from a full budget of 100 with no refill, 100 resets bring it to 0 and the next one to
// -1, which ends the connection. Once calmed_ is set, further resets change nothing.
void Http2Session::spendReset() {
  if (calmed_) return;
  resetBudget_ -= 1;
  if (resetBudget_ < 0) {
    calmed_ = true;
    // Queued now, so that nghttp2 opens no further stream of this input.
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

bool Http2Session::Receive(std::string_view bytes, std::uint64_t nowMs) {
  if (failed_) return false;
  // The first call has no earlier time to refill from. Afterwards a budget of 40 becomes 65 after
  // 2,500 ms, and it stops at 100. It is a double so that short gaps count: 10 ms gives back 0.1.
  if (budgetAt_ != 0 && nowMs > budgetAt_) {
    resetBudget_ = std::min<double>(limits::kResetStreamBurst,
                                    resetBudget_ + static_cast<double>(nowMs - budgetAt_) *
                                                       limits::kResetStreamsPerSecond / 1000.0);
  }
  budgetAt_ = nowMs;
  completed_.clear();
  ssize_t used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) {
    // A fatal error (bad preface, a flood): nghttp2 has queued its GOAWAY
    // where it could; make sure one goes out.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    // Later input is turned away at the top, while Send does not look at failed_ and can still
    // deliver the GOAWAY.
    failed_ = true;
    return false;
  }
  // Answered only now, so that a stream reset later in the same input is
  // never answered.
  if (!calmed_) {
    for (std::int32_t id : completed_) {
      // Looked up by id because the stream may have closed, and its object been destroyed, later
      // in the same input.
      auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
      // Closed, or to be reset: no answer is built.
      if (stream != nullptr && !stream->answered && !resetsQueued_.contains(id)) {
        answer(*stream);
      }
    }
  }
  completed_.clear();
  return !calmed_;
}

// The swap gives the memory back, which clear() need not do. Calling this again is harmless, since
// an empty body subtracts 0.
void Http2Session::releaseBody(Stream& stream) {
  heldBodyBytes_ -= stream.requestBody.size();
  std::string().swap(stream.requestBody);
}

// Picks the refusal or the router's answer and submits it to nghttp2; nothing is sent until Send.
// The head is tested before the body, so a request over both limits gets 431.
void Http2Session::answer(Stream& stream) {
  stream.answered = true;
  ++answered_;
  Request request{HttpVersion::kHttp2, stream.method, stream.path,
                  stream.acceptEncoding.AcceptsGzip(), stream.requestBody};
  Answer answer;
  if (stream.headTooLarge()) {
    answer = responder_.Refuse(request, 431, kHeadTooLarge);
  } else if (stream.tooManyFields()) {
    answer = responder_.Refuse(request, 431, kTooManyFields);
  } else if (stream.bodyTooLarge()) {
    answer = responder_.Refuse(
        request, 413,
        "request body too large: at most " + std::to_string(stream.maxBodyBytes()) + " bytes");
  } else {
    answer = responder_.Respond(request);
  }
  // Comes after the responder has returned, as the request was built from this body, and makes
  // room in the connection's total for other streams.
  releaseBody(stream);
  std::string status = std::to_string(answer.status);
  // Taken from the answer and not from the body's size, so a length can be announced even when no
  // body follows.
  std::string length = std::to_string(answer.contentLength);
  std::vector<nghttp2_nv> fields;
  // Seven is the most this function adds besides the answer's own headers.
  fields.reserve(7 + answer.headers.size());
  fields.push_back(field(":status", status));
  fields.push_back(field("content-type", answer.contentType));
  fields.push_back(field("content-length", length));
  if (answer.varyAcceptEncoding) fields.push_back(field("vary", "accept-encoding"));
  if (answer.gzipped) fields.push_back(field("content-encoding", "gzip"));
  if (answer.allowGetHead) fields.push_back(field("allow", "GET, HEAD"));
  if (!responder_.date().empty()) fields.push_back(field("date", responder_.date()));
  for (const auto& [name, value] : answer.headers) fields.push_back(field(name, value, true));
  // nghttp2 reads the body during later Send calls, when the local `answer` is gone, so it moves
  // into the stream.
  stream.body = std::move(answer.body);
  stream.sent = 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Http2Callbacks::readBody;
  // Without a provider the HEADERS frame itself ends the stream; readBody is not called for an
  // empty body.
  int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                   stream.body.empty() ? nullptr : &provider);
  if (rv != 0) {
    // A failure on the service's side, so the id is entered without spending the client's budget.
    resetsQueued_.insert(stream.id);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::Send(std::string& out, std::size_t limit) {
  if (session_ == nullptr) return;
  // The limit is tested before each block and blocks are appended whole, so `out` can end up past
  // it by part of one block.
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    // Runs readBody, frameSent and streamClosed as it goes, so streams may disappear during this
    // call. `data` is valid only until the next call, hence the copy straight away.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      return;
    }
    if (n == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

bool Http2Session::Finished() const {
  return session_ == nullptr ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

// Unlike terminating the session, this GOAWAY names the last stream processed, so streams up to
// that one can still be answered.
void Http2Session::Shutdown() {
  if (session_ == nullptr) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

// Uses capacity rather than size, since reserved memory is held too, and walks the open streams on
// each call.
std::size_t Http2Session::HeldBytes() const {
  std::size_t held = allocator_->held;
  for (const auto& [id, stream] : streams_) {
    held += sizeof(Stream) + stream->method.capacity() + stream->path.capacity() +
            stream->requestBody.capacity() + stream->body.capacity();
  }
  return held;
}

}  // namespace geod
