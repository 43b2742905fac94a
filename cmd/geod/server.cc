#define H2O_USE_LIBUV 0
#include "cmd/geod/server.h"

#include <h2o.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <list>
#include <optional>
#include <string_view>
#include <thread>

#include "cmd/geod/fd.h"
#include "cmd/geod/router.h"

namespace geod {
namespace {

struct Connection;

std::string_view view(h2o_iovec_t text) { return {text.base, text.len}; }

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// What the request carried in its request line (or pseudo-header fields) and
// header fields, as the router would see it.
std::size_t requestHeadSize(const h2o_req_t* req) {
  std::size_t size = req->input.method.len + req->input.path.len + req->input.authority.len;
  for (std::size_t i = 0; i < req->headers.size; ++i) {
    size += req->headers.entries[i].name->len + req->headers.entries[i].value.len;
  }
  return size;
}

// A log field: printable ASCII but the backslash as it is, every other byte
// as \xNN, so that no path a client sends can split the line, fake a field
// or reach a terminal as a control sequence. Beyond `limit` bytes the field
// is cut and ends in "...", so that a line stays within PIPE_BUF and is
// written atomically even to a pipe.
void appendLogField(std::string& line, std::string_view field, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : field.substr(0, limit)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      line += c;
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
  if (field.size() > limit) line += "...";
}

// "geotrace-geod: request HTTP/2 GET /ip/192.0.2.1 200", written with one
// write(2) so that the lines of several loops never interleave.
void logRequest(const h2o_req_t* req, int status) {
  char protocol[sizeof "HTTP/1.1"];
  std::size_t protocolLength = h2o_stringify_protocol_version(protocol, req->version);
  std::string line = "geotrace-geod: request ";
  line.append(protocol, protocolLength);
  line += ' ';
  appendLogField(line, view(req->input.method), 32);
  line += ' ';
  appendLogField(line, view(req->input.path), 512);
  line += ' ';
  line += std::to_string(status);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

geotrace::Error socketError(const std::string& what, const std::string& address) {
  return geotrace::Error("cannot listen on " + address + ": " + what + ": " + std::strerror(errno));
}

geotrace::Result<Fd> listenSocket(const sockaddr_storage& address, socklen_t length,
                                  const std::string& text) {
  Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {Fd(), socketError("socket", text)};
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return {Fd(), socketError("SO_REUSEPORT", text)};
  }
  // [::]:PORT serves IPv6 alone, so that 0.0.0.0:PORT can be listened on beside it.
  if (address.ss_family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return {Fd(), socketError("bind", text)};
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return {Fd(), socketError("listen", text)};
  return {std::move(fd), {}};
}

// gzip for answers, one deflate stream per loop reset for each answer. h2o's
// own compression filter sets up a stream per response (some 300 KB
// allocated and zeroed each time): measured on one loop over HTTP/2 that cut
// the rate from 78,000 to 6,000 gzipped answers a second.
class GzipEncoder {
 public:
  GzipEncoder() {
    // A 1 KiB window and a small hash suffice for bodies of a few hundred bytes.
    ready_ = deflateInit2(&stream_, 1, Z_DEFLATED, 16 + 10, 4, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() {
    if (ready_) deflateEnd(&stream_);
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  /// The gzip form of `body`, valid until the next call; nullopt if zlib fails.
  std::optional<std::string_view> Encode(std::string_view body) {
    if (!ready_ || deflateReset(&stream_) != Z_OK) return std::nullopt;
    output_.resize(deflateBound(&stream_, body.size()));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream_.avail_in = static_cast<uInt>(body.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
    stream_.avail_out = static_cast<uInt>(output_.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    return std::string_view(output_.data(), output_.size() - stream_.avail_out);
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::string output_;
};

}  // namespace

struct Server::Loop {
  Server* server = nullptr;
  unsigned index = 0;
  std::size_t maxConnections = 0;
  bool logRequests = false;
  std::vector<Fd> listenFds;  // handed to h2o when the loop starts
  std::vector<h2o_socket_t*> listeners;
  h2o_evloop_t* evloop = nullptr;
  h2o_context_t context{};
  h2o_accept_ctx_t accept{};
  h2o_multithread_receiver_t wake{};
  h2o_timeout_entry_t tick{};
  std::list<Connection> connections;
  GzipEncoder gzip;
  std::shared_ptr<const ServingState> state;
  std::uint64_t generation = 0;
  bool listenersPaused = false;
  bool draining = false;
  std::uint64_t drainDeadline = 0;
  std::atomic<bool> stopRequested{false};
  bool abandoned = false;
  std::thread thread;

  void run(std::latch& ready);
  void refresh();
  void onTick();
  void beginDrain();
  void pauseListeners();
  void resumeListeners();
};

namespace {

thread_local Server::Loop* tLoop = nullptr;

// One accepted connection, known to its loop from accept to close.
struct Connection {
  Server::Loop* loop = nullptr;
  h2o_socket_t* socket = nullptr;
  // h2o keeps only a raw pointer to the TLS context it accepted the socket
  // with and makes the connection's TLS object from it when the first bytes
  // arrive, which may be after a reload has let go of that context.
  TlsContext acceptedWith;
  std::list<Connection>::iterator self;
  std::uint64_t lastAnsweredAt = 0;
  std::size_t bytesWrittenSeen = 0;
  int quietTicks = 0;
  bool cut = false;

  // Shutting the descriptor down makes h2o see the end of the stream and
  // close the connection through its own path, whatever state it is in.
  void cutOff() {
    if (cut) return;
    cut = true;
    ::shutdown(h2o_socket_get_fd(socket), SHUT_RDWR);
  }
};

void onConnectionClosed(void* data) {
  auto* connection = static_cast<Connection*>(data);
  connection->loop->connections.erase(connection->self);
}

Connection* connectionOf(h2o_req_t* req) {
  if (req->conn->callbacks->get_socket == nullptr) return nullptr;
  h2o_socket_t* socket = req->conn->callbacks->get_socket(req->conn);
  if (socket == nullptr || socket->on_close.cb != onConnectionClosed) return nullptr;
  return static_cast<Connection*>(socket->on_close.data);
}

int onRequest(h2o_handler_t*, h2o_req_t* req) {
  Server::Loop* loop = tLoop;
  if (Connection* connection = connectionOf(req)) {
    connection->lastAnsweredAt = h2o_now(loop->evloop);
  }
  Reply reply;
  if (requestHeadSize(req) > limits::kMaxRequestHeadBytes) {
    reply = {431, geodb::ErrorJson(431, "request header fields too large: at most " +
                                            std::to_string(limits::kMaxRequestHeadBytes) +
                                            " bytes in all")};
  } else {
    // The loop's reference keeps this state alive until the request is
    // answered: it is only replaced between two turns of the loop.
    reply = Route(view(req->input.method), view(req->input.path), loop->state->database.get());
  }
  if (loop->logRequests) logRequest(req, reply.status);
  req->res.status = reply.status;
  req->res.reason = reasonPhrase(reply.status);
  h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, nullptr,
                 H2O_STRLIT("application/json"));
  // Answers are compressed when the client accepts gzip (HEAD too, so that
  // its headers are those of GET); error bodies are short and left as they are.
  std::string_view body = reply.body;
  if (reply.status == 200) {
    h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_VARY, nullptr,
                   H2O_STRLIT("accept-encoding"));
    if (reply.compressible && h2o_get_compressible_types(&req->headers) & H2O_COMPRESSIBLE_GZIP) {
      if (std::optional<std::string_view> gzipped = loop->gzip.Encode(body)) {
        body = *gzipped;
        h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_ENCODING, nullptr,
                       H2O_STRLIT("gzip"));
      }
    }
  }
  req->res.content_length = body.size();
  if (reply.status == 405) {
    h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_ALLOW, nullptr,
                   H2O_STRLIT("GET, HEAD"));
  }
  h2o_send_inline(req, body.data(), body.size());
  return 0;
}

void onAccept(h2o_socket_t* listener, const char* error) {
  auto* loop = static_cast<Server::Loop*>(listener->data);
  if (error != nullptr) return;
  h2o_socket_t* socket = h2o_evloop_socket_accept(listener);
  if (socket == nullptr) {
    // Out of descriptors or memory: the listener would stay readable and
    // spin the loop; wait for the next tick instead.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      loop->pauseListeners();
    }
    return;
  }
  if (loop->connections.size() >= loop->maxConnections) {
    h2o_socket_close(socket);
    return;
  }
  Connection& connection = loop->connections.emplace_back();
  connection.self = std::prev(loop->connections.end());
  connection.loop = loop;
  connection.socket = socket;
  connection.acceptedWith = loop->state->tls;
  connection.lastAnsweredAt = h2o_now(loop->evloop);
  socket->on_close.cb = onConnectionClosed;
  socket->on_close.data = &connection;
  h2o_accept(&loop->accept, socket);
}

void onTickEntry(h2o_timeout_entry_t* entry) {
  // The entry is a member of the one loop that runs on this thread.
  (void)entry;
  tLoop->onTick();
}

void onWake(h2o_multithread_receiver_t*, h2o_linklist_t*) {}

}  // namespace

void Server::Loop::run(std::latch& ready) {
  tLoop = this;
  std::string name = "geod-loop-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  evloop = h2o_evloop_create();
  h2o_context_init(&context, evloop, server->config_.get());
  accept.ctx = &context;
  accept.hosts = server->config_->hosts;
  refresh();
  h2o_multithread_register_receiver(context.queue, &wake, onWake);
  for (Fd& fd : listenFds) {
    h2o_socket_t* listener =
        h2o_evloop_socket_create(evloop, fd.release(), H2O_SOCKET_FLAG_DONT_READ);
    listener->data = this;
    h2o_socket_read_start(listener, onAccept);
    listeners.push_back(listener);
  }
  listenFds.clear();
  tick.cb = onTickEntry;
  h2o_timeout_link(evloop, &context.one_sec_timeout, &tick);
  ready.count_down();

  while (true) {
    if (stopRequested.load(std::memory_order_acquire) && !draining) beginDrain();
    if (draining) {
      if (connections.empty()) break;
      if (h2o_now(evloop) > drainDeadline + 2000) {
        abandoned = true;  // connections that ignored being cut off
        return;
      }
    }
    h2o_evloop_run(evloop, INT32_MAX);
    refresh();
  }

  h2o_timeout_unlink(&tick);
  // h2o's own resend of GOAWAY has nothing left to do once every
  // connection is closed, but the loop may not be destroyed while it waits.
  if (h2o_timeout_is_linked(&context.http2._graceful_shutdown_timeout)) {
    h2o_timeout_unlink(&context.http2._graceful_shutdown_timeout);
  }
  h2o_multithread_unregister_receiver(context.queue, &wake);
  h2o_multithread_queue_t* queue = context.queue;
  h2o_context_dispose(&context);
  // The evloop build of h2o empties the queue but leaves its memory to us.
  std::free(queue);
  h2o_evloop_destroy(evloop);
  evloop = nullptr;
  state.reset();
}

void Server::Loop::refresh() {
  if (server->generation_.load(std::memory_order_acquire) == generation) return;
  state = server->current(generation);
  accept.ssl_ctx = state->tls.get();
}

void Server::Loop::onTick() {
  std::uint64_t now = h2o_now(evloop);
  if (listenersPaused && !draining) resumeListeners();
  for (Connection& connection : connections) {
    h2o_socket_t* socket = connection.socket;
    if (draining) {
      bool quiet = socket->input->size == 0 && !h2o_socket_is_writing(socket) &&
                   socket->bytes_written == connection.bytesWrittenSeen;
      connection.quietTicks = quiet ? connection.quietTicks + 1 : 0;
      if (connection.quietTicks >= 2 || now >= drainDeadline) connection.cutOff();
    } else if (now - connection.lastAnsweredAt >= limits::kUnansweredTimeoutMs) {
      connection.cutOff();
    }
    connection.bytesWrittenSeen = socket->bytes_written;
  }
  h2o_timeout_link(evloop, draining ? &context.hundred_ms_timeout : &context.one_sec_timeout,
                   &tick);
}

void Server::Loop::beginDrain() {
  draining = true;
  drainDeadline = h2o_now(evloop) + limits::kDrainTimeoutMs;
  for (h2o_socket_t* listener : listeners) {
    if (!listenersPaused) h2o_socket_read_stop(listener);
    h2o_socket_close(listener);
  }
  listeners.clear();
  // HTTP/2 connections get GOAWAY; HTTP/1.1 ones lose keep-alive.
  h2o_context_request_shutdown(&context);
  // Quiet connections are cut on the next ticks, 100 ms apart.
  h2o_timeout_unlink(&tick);
  h2o_timeout_link(evloop, &context.hundred_ms_timeout, &tick);
}

void Server::Loop::pauseListeners() {
  if (listenersPaused) return;
  for (h2o_socket_t* listener : listeners) h2o_socket_read_stop(listener);
  listenersPaused = true;
}

void Server::Loop::resumeListeners() {
  for (h2o_socket_t* listener : listeners) h2o_socket_read_start(listener, onAccept);
  listenersPaused = false;
}

Server::Server() : config_(std::make_unique<h2o_globalconf_t>()) {}

Server::~Server() {
  Stop();
  if (clean_) h2o_config_dispose(config_.get());
}

geotrace::Result<std::unique_ptr<Server>> Server::Start(const ServerSettings& settings,
                                                        ServingState state) {
  auto fail = [](geotrace::Error error) {
    return geotrace::Result<std::unique_ptr<Server>>{nullptr, std::move(error)};
  };
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::make_shared<const ServingState>(std::move(state));
  server->generation_ = 1;

  h2o_globalconf_t* config = server->config_.get();
  h2o_config_init(config);
  config->server_name = h2o_iovec_init(H2O_STRLIT("geotrace-geod"));
  config->max_request_entity_size = limits::kMaxRequestBodyBytes;
  config->handshake_timeout = limits::kHandshakeTimeoutMs;
  config->http1.req_timeout = limits::kHttp1RequestTimeoutMs;
  config->http2.idle_timeout = limits::kHttp2IdleTimeoutMs;
  config->http2.graceful_shutdown_timeout = limits::kDrainTimeoutMs;
  h2o_hostconf_t* host =
      h2o_config_register_host(config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
  h2o_pathconf_t* path = h2o_config_register_path(host, "/", 0);
  // Paths h2o matches to no path configuration ("*", absolute forms) still
  // get the router's 404 rather than h2o's plain-text page.
  for (h2o_pathconf_t* each : {path, &host->fallback_path}) {
    h2o_handler_t* handler = h2o_create_handler(each, sizeof(h2o_handler_t));
    handler->on_req = onRequest;
  }

  for (unsigned i = 0; i < settings.threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->server = server.get();
    loop->index = i;
    loop->maxConnections = settings.maxConnectionsPerLoop;
    loop->logRequests = settings.logRequests;
    server->loops_.push_back(std::move(loop));
  }
  for (const ListenAddress& listen : settings.listen) {
    sockaddr_storage address = listen.address;
    std::string text = listen.text;
    for (auto& loop : server->loops_) {
      auto fd = listenSocket(address, listen.length, text);
      if (fd.error) return fail(fd.error);
      if (&loop == &server->loops_.front()) {
        // A port of 0 is chosen by the first bind; the other loops share it.
        socklen_t length = sizeof address;
        ::getsockname(fd.value.get(), reinterpret_cast<sockaddr*>(&address), &length);
        text = SocketAddressText(address);
      }
      loop->listenFds.push_back(std::move(fd.value));
    }
    server->addresses_.push_back(text);
  }

  std::latch ready(static_cast<std::ptrdiff_t>(server->loops_.size()));
  for (auto& loop : server->loops_) {
    Loop* each = loop.get();
    each->thread = std::thread([each, &ready] { each->run(ready); });
  }
  ready.wait();
  return {std::move(server), {}};
}

std::shared_ptr<const ServingState> Server::current(std::uint64_t& generation) const {
  std::lock_guard lock(stateMutex_);
  generation = generation_.load(std::memory_order_relaxed);
  return state_;
}

void Server::Publish(ServingState state) {
  auto next = std::make_shared<const ServingState>(std::move(state));
  {
    std::lock_guard lock(stateMutex_);
    state_.swap(next);
    generation_.fetch_add(1, std::memory_order_release);
  }
  next.reset();  // the state before, unless a loop still holds it
  for (auto& loop : loops_) h2o_multithread_send_message(&loop->wake, nullptr);
}

bool Server::Stop() {
  if (stopped_) return clean_;
  stopped_ = true;
  for (auto& loop : loops_) {
    if (!loop->thread.joinable()) continue;
    loop->stopRequested.store(true, std::memory_order_release);
    h2o_multithread_send_message(&loop->wake, nullptr);
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
    if (loop->abandoned) clean_ = false;
  }
  if (!clean_) {
    // A loop left running holds pointers into its context and the config.
    for (auto& loop : loops_) static_cast<void>(loop.release());
    static_cast<void>(config_.release());
  }
  return clean_;
}

}  // namespace geod
