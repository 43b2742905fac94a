#pragma once

// The bounds on what one client can hold, shared by the event loops and the
// byte-level sessions (HTTP/1.1 and HTTP/2) that must keep to them. Nothing
// here depends on a socket.
#include <cstddef>
#include <cstdint>

namespace geod {

/// The bounds on what one client can hold; the man page lists them.
namespace limits {
/// Request line and header fields together (HTTP/2: the names and values of
/// every field, :method, :path and :authority included): 431 beyond. A
/// lookup needs a few hundred bytes; 8 KiB is what common clients and
/// proxies allow.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
/// Header fields of one request (HTTP/2: besides the pseudo-header ones):
/// 431 beyond. A lookup sends a handful.
inline constexpr std::size_t kMaxRequestFields = 100;
/// A POST body (a trace for POST /route.geojson): 413 beyond. 31 hops of
/// 2,000 bytes a line (a 253-byte reverse name, the address, the round trip
/// and a location several times the longest of the open data) fit with
/// room for the banner.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
/// The body of any other method, which the service never reads: 413 beyond.
inline constexpr std::size_t kMaxOtherRequestBodyBytes = 1024;
/// HTTP/2: request body bytes held by one connection's streams together;
/// a stream whose DATA would pass it is reset with REFUSED_STREAM (nothing
/// of it was processed, so a client may send it again), so that 100 streams
/// cannot hold 100 bodies at once.
inline constexpr std::size_t kMaxHttp2HeldBodyBytes = 2 * kMaxRequestBodyBytes;
/// HTTP/2: decoded header bytes of one stream beyond which it is reset
/// unanswered instead of answered 431 (an HPACK entry referenced again and
/// again decodes to far more than was sent). Only counted, never stored.
inline constexpr std::size_t kMaxDecodedHeadBytes = 64 * 1024;
/// HTTP/2: CONTINUATION frames after one HEADERS frame; with 16 KiB frames
/// that is 144 KiB of header block, beyond which the connection ends.
inline constexpr std::size_t kMaxContinuations = 8;
/// HTTP/2: open streams per connection (SETTINGS_MAX_CONCURRENT_STREAMS), as
/// common servers allow; each holds at most one answer of a few hundred bytes.
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
/// HTTP/2: the stream window a client may fill unasked (SETTINGS_INITIAL_
/// WINDOW_SIZE); nghttp2 opens it again (WINDOW_UPDATE) as the body is
/// taken in, so a body up to kMaxRequestBodyBytes flows.
inline constexpr std::uint32_t kHttp2InitialWindowBytes = 16 * 1024;
/// HTTP/2: streams a connection may have reset (RST_STREAM from the client,
/// or reset by the service for the client's frames) at once; beyond, GOAWAY
/// ENHANCE_YOUR_CALM and the connection closes. A client that cancels a
/// lookup now and then never comes near it; Rapid Reset spends it in one read.
inline constexpr std::uint32_t kResetStreamBurst = 100;
/// HTTP/2: the reset budget refills by this many streams a second.
inline constexpr std::uint32_t kResetStreamsPerSecond = 10;
/// Answers queued on one connection but not yet taken by the kernel: above
/// it the connection is not read and no more frames are taken from its
/// HTTP/2 session. 100 streams' answers fit with room; a client that does
/// not read holds no more than this.
inline constexpr std::size_t kMaxQueuedOutputBytes = 64 * 1024;
/// Bytes read from one connection in one turn of its loop, so that one busy
/// connection does not hold up the others.
inline constexpr std::size_t kReadBytesPerTurn = 64 * 1024;
/// TLS reads from one connection in one turn of its loop: each gives at
/// most one record's plaintext, or processes the records without any (a
/// KeyUpdate, say) that OpenSSL has read ahead, so that records of a byte
/// each, or of none, cannot hold the loop where the byte count would not.
/// 64 KiB of full records take 4 reads.
inline constexpr std::size_t kTlsReadsPerTurn = 32;
/// TLS 1.3: KeyUpdate messages a connection may send at once; beyond, the
/// connection is closed (and counted in the log). Each one asking for an
/// update in return costs the service two key derivations; a client need
/// send one only after some 2^24 records (RFC 8446, 5.5), and common
/// clients never do, while a flood sent 40,000 a second.
inline constexpr std::uint32_t kKeyUpdateBurst = 16;
/// TLS 1.3: the KeyUpdate budget refills by this many a second.
inline constexpr std::uint32_t kKeyUpdatesPerSecond = 1;
/// Open connections from one client address across the loops
/// (--max-connections-per-address by default): one address cannot take
/// every slot, while a NAT or a shared host still has room for several
/// clients.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 64;
/// After an answer that closes the connection: how long, and how much of
/// what the client still sends, is read and dropped, so that closing with
/// unread input (which resets the connection) does not destroy the answer.
inline constexpr std::uint64_t kLingerTimeoutMs = 2'000;
inline constexpr std::size_t kLingerBytes = 256 * 1024;
/// Listening sockets hand over a connection only once its first bytes have
/// come (TCP_DEFER_ACCEPT), or after this long without any; then the
/// handshake timeout below counts from accept.
inline constexpr int kDeferAcceptSeconds = 1;
/// The TLS handshake, from accept.
inline constexpr std::uint64_t kHandshakeTimeoutMs = 10'000;
/// HTTP/1.1: from the start of a request to the end of its header, and the
/// keep-alive wait for the next request.
inline constexpr std::uint64_t kHttp1RequestTimeoutMs = 10'000;
/// HTTP/2: a connection without a stream in progress and without traffic
/// gets GOAWAY and is closed.
inline constexpr std::uint64_t kHttp2IdleTimeoutMs = 30'000;
/// Any connection that has had no request answered for this long is cut,
/// however slowly it keeps sending: it bounds what the protocol timeouts
/// above reset on every read.
inline constexpr std::uint64_t kUnansweredTimeoutMs = 30'000;
/// On SIGTERM: the longest wait for connections to finish what they carry.
inline constexpr std::uint64_t kDrainTimeoutMs = 10'000;
}  // namespace limits

}  // namespace geod
