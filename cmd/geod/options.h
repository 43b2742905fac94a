#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/geod/limits.h"
#include "geodb/database.h"

namespace geod {

/// One --listen address: an IPv4 or IPv6 socket address and the text it is
/// shown by ("127.0.0.1:443", "[::1]:443").
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;
  /// "localhost:443" for the loopback addresses that form stands for: one the
  /// host lacks is left out; "" for an address named as such, which must bind.
  std::string form;
};

/// "A.B.C.D:PORT" or "[IPV6]:PORT", port 0-65535 (0: any free port).
geotrace::Result<ListenAddress> ParseListenAddress(std::string_view text);

/// What one --listen names: an address as ParseListenAddress reads it, or
/// "localhost:PORT", the host's loopback addresses 127.0.0.1 and ::1 on PORT
/// (0: one free port for both).
geotrace::Result<std::vector<ListenAddress>> ParseListen(std::string_view text);

/// The text form of a bound socket address, as ParseListenAddress reads it.
std::string SocketAddressText(const sockaddr_storage& address);

/// --max-connections-per-address by default (why: limits.h).
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress =
    limits::kDefaultMaxConnectionsPerAddress;

struct Options {
  enum class Action { kServe, kHelp, kVersion };
  Action action = Action::kServe;
  std::vector<ListenAddress> listen;
  bool plain = false;
  std::string tlsCert;
  std::string tlsKey;
  geodb::DataFiles files;
  unsigned threads = 0;  // 0: one event loop per core
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  bool logRequests = false;
  /// A data file that does not exist yet: start with no data in service and
  /// load the files once they are all there.
  bool waitForData = false;
  /// Where the route map's land and TopoJSON reader are: --map-dir, else the
  /// folder of the first --data file; empty with neither (no land).
  std::string mapDir;
};

/// Reads the command line (argv[0] is the program). The error text says what
/// is wrong without the usage, which the caller adds.
geotrace::Result<Options> ParseOptions(int argc, char** argv);

/// The usage and option summary printed by --help and after an error.
std::string UsageText();

/// What --version prints: the version and the data's attribution.
std::string VersionText();

/// One event loop per CPU this process may run on.
unsigned DefaultThreads();

}  // namespace geod
