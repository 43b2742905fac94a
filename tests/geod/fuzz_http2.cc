// Feeds arbitrary frames, after the client preface, to the HTTP/2 session in
// two pieces split where the first byte says, and checks what must hold for
// every input: the handler sees only requests within the head limit, with a
// method and a path; the session holds a bounded amount of memory; and
// whatever it answers starts with its own SETTINGS frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/geod/http2_session.h"
#include "cmd/geod/limits.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  geod::Responder responder(
      [](const geod::Request& request) {
        check(!request.method.empty() && !request.path.empty());
        check(request.method.size() + request.path.size() <= geod::limits::kMaxRequestHeadBytes);
        return geod::Reply{200, std::string(request.path)};
      },
      {});
  geod::Http2Session session(responder);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = std::min<std::size_t>(data[0] * 4, input.size());
  std::string out;
  if (session.Receive(std::string(kPreface) + std::string(input.substr(0, split)), 1000)) {
    session.Send(out, geod::limits::kMaxQueuedOutputBytes);
    session.Receive(input.substr(split), 2000);
  }
  check(session.HeldBytes() < 4u << 20);
  session.Send(out, SIZE_MAX);
  // A frame header: length, type 4 (SETTINGS), flags 0, stream 0.
  check(out.size() >= 9 && out[3] == 4 && out[4] == 0);
  return 0;
}
