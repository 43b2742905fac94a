// geotrace-geod: answers geotrace's location lookups from open data files.
//
// The main thread loads the data, starts the event loops and then only
// waits: on a signalfd for SIGHUP (reload) and SIGTERM/SIGINT (stop), and on
// inotify for changed data files, which it reloads once they have been
// quiet for a second. Every reload is all or nothing: the state in service
// is replaced only by one that loaded completely. With --wait-for-data a
// data file that does not exist yet is waited for the same way, with no data
// in service meanwhile.
//
// Under systemd (Type=notify) it says READY=1 once every loop accepts
// connections, with the data loaded when it was there at the start, so that
// `systemctl start` and `restart` return only when lookups are answered; and
// STOPPING=1 when it begins to drain.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "cmd/geod/fd.h"
#include "cmd/geod/map_page.h"
#include "cmd/geod/options.h"
#include "cmd/geod/server.h"
#include "cmd/geod/tls.h"
#include "cmd/geod/watcher.h"
#include "geodb/database.h"

namespace {

using Clock = std::chrono::steady_clock;

// A data file is taken as complete once no further write has been seen for
// this long after it was closed or renamed into place.
constexpr auto kSettleTime = std::chrono::seconds(1);

// One line per event, written at once.
void logLine(const std::string& text) {
  std::string line = "geotrace-geod: " + text;
  // One event, one line, whatever a message holds.
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void writeOut(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// Enough descriptors for every connection the loops may hold, as far as the
// hard limit allows; the loops refuse connections beyond their cap anyway.
void raiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    logLine("the open-file limit (" + std::to_string(limit.rlim_cur) +
            ") is below what the connection cap needs (" + std::to_string(wanted) +
            "); connections beyond it wait until others close");
  }
}

// The --data files that do not exist (yet), comma-separated; "" when all do.
std::string missingDataFiles(const geodb::DataFiles& files) {
  std::string missing;
  for (const std::string& path : files.data) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
      missing += (missing.empty() ? "" : ", ") + path;
    }
  }
  return missing;
}

class Service {
 public:
  explicit Service(const geod::Options& options) : options_(options) {}

  // Loads the data and the certificate and starts serving; false after
  // logging why not.
  bool Start() {
    std::shared_ptr<const geodb::Database> database;
    std::string missing = options_.waitForData ? missingDataFiles(options_.files) : "";
    if (missing.empty()) {
      auto loaded = geodb::Database::Load(options_.files);
      if (loaded.error) {
        logLine(loaded.error.message());
        return false;
      }
      database = loaded.value;
    }
    geod::TlsContext tls;
    if (!options_.plain) {
      auto loaded = geod::LoadTlsContext(options_.tlsCert, options_.tlsKey);
      if (loaded.error) {
        logLine(loaded.error.message());
        return false;
      }
      tls = loaded.value;
    }
    geod::MapAssets assets;
    assets.mapDir = options_.mapDir;
    geod::SetMapAssets(std::move(assets));
    unsigned threads = options_.threads != 0 ? options_.threads : geod::DefaultThreads();
    raiseFileLimit(static_cast<rlim_t>(threads) * options_.maxConnections + 64);
    current_ = {database, tls};
    auto server = geod::Server::Start({options_.listen,
                                       threads,
                                       options_.maxConnections,
                                       options_.maxConnectionsPerAddress,
                                       options_.logRequests,
                                       {}},
                                      current_);
    if (server.error) {
      logLine(server.error.message());
      return false;
    }
    server_ = std::move(server.value);

    // Watching before the start line, so that a change made once it is
    // logged is always seen.
    auto watcher = geod::FileWatcher::Watch(geodb::WatchedPaths(options_.files));
    std::string addresses;
    for (const std::string& address : server_->Addresses()) {
      addresses += (addresses.empty() ? "" : " ") + address;
    }
    for (const std::string& leftOut : server_->LeftOut()) logLine(leftOut);
    std::string awaited = watcher.error ? "" : watcher.value.Awaited();
    logLine("listening on " + addresses + " (" + (options_.plain ? "plain HTTP" : "TLS") + ", " +
            std::to_string(threads) + (threads == 1 ? " event loop" : " event loops") +
            "); data: " +
            (database ? database->Describe()
                      : "none yet, waiting for " + missing +
                            (awaited.empty() ? "" : " (the directory " + awaited + " first)")));
    if (watcher.error) {
      logLine("changed data files will not be reloaded by themselves: " + watcher.error.message());
    } else {
      watcher_ = std::move(watcher.value);
    }
    sd_notify(0, database ? "READY=1\nSTATUS=serving"
                          : "READY=1\nSTATUS=listening, waiting for the data");
    return true;
  }

  // Serves until SIGTERM or SIGINT; returns the exit status.
  int Run(int signals) {
    std::optional<Clock::time_point> reloadAt;
    while (true) {
      int timeout = -1;
      if (reloadAt) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*reloadAt - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      pollfd fds[2] = {{signals, POLLIN, 0}, {watcher_ ? watcher_->fd() : -1, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        logLine(std::string("poll: ") + std::strerror(errno));
        break;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signals, &info, sizeof info) == sizeof info) {
          if (info.ssi_signo == SIGHUP) {
            Reload("on SIGHUP", true);
            reloadAt.reset();
          } else {
            return Stop(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
          }
        }
      }
      if (watcher_ && (fds[1].revents & POLLIN)) {
        auto change = watcher_->ReadEvents();
        if (change == geod::FileWatcher::Change::kComplete ||
            (change == geod::FileWatcher::Change::kWriting && reloadAt)) {
          reloadAt = Clock::now() + kSettleTime;
        }
      }
      if (reloadAt && Clock::now() >= *reloadAt) {
        reloadAt.reset();
        Reload("after a data file changed", false);
      }
    }
    return Stop("an error");
  }

 private:
  void Reload(const std::string& cause, bool withTls) {
    const bool waiting = current_.database == nullptr;
    geod::ServingState next{nullptr, current_.tls};
    if (std::string missing = waiting ? missingDataFiles(options_.files) : ""; !missing.empty()) {
      // Not all there yet: nothing to load, but a certificate to reload.
      if (withTls) {
        logLine("reload " + cause + ": still waiting for " + missing);
        if (!options_.plain) ReloadTls(cause, next);
      }
      return;
    }
    auto database = geodb::Database::Load(options_.files);
    if (database.error) {
      logLine(waiting ? "load " + cause +
                            " failed, still no data in service: " + database.error.message()
                      : "reload " + cause + " failed, still serving what was loaded before: " +
                            database.error.message());
      return;
    }
    next.database = database.value;
    if (withTls && !options_.plain) {
      auto tls = geod::LoadTlsContext(options_.tlsCert, options_.tlsKey);
      if (tls.error) {
        logLine("reload " + cause +
                " failed, still serving what was loaded before: " + tls.error.message());
        return;
      }
      next.tls = tls.value;
    }
    current_ = next;
    server_->Publish(std::move(next));
    if (waiting) sd_notify(0, "STATUS=serving");
    logLine((waiting ? "loaded " : "reloaded ") + cause +
            (withTls && !options_.plain ? " (data and certificate)" : "") + ": " +
            current_.database->Describe());
  }

  // The certificate alone, while the data is still awaited.
  void ReloadTls(const std::string& cause, geod::ServingState& next) {
    auto tls = geod::LoadTlsContext(options_.tlsCert, options_.tlsKey);
    if (tls.error) {
      logLine("reload " + cause + " of the certificate failed: " + tls.error.message());
      return;
    }
    next.tls = tls.value;
    current_ = next;
    server_->Publish(std::move(next));
  }

  int Stop(const std::string& cause) {
    sd_notify(0, "STOPPING=1");
    logLine("stopping on " + cause + ": no new connections, finishing the open ones");
    current_ = {};
    if (!server_->Stop()) {
      logLine("stopped; connections that outlived the drain were dropped");
      std::_Exit(0);
    }
    server_.reset();
    logLine("stopped");
    return 0;
  }

  const geod::Options& options_;
  geod::ServingState current_;
  std::unique_ptr<geod::Server> server_;
  std::optional<geod::FileWatcher> watcher_;
};

}  // namespace

int main(int argc, char** argv) {
  auto parsed = geod::ParseOptions(argc, argv);
  if (parsed.error) {
    writeOut(STDERR_FILENO, "geotrace-geod: " + parsed.error.message() + "\n" + geod::UsageText());
    return 2;
  }
  const geod::Options& options = parsed.value;
  if (options.action == geod::Options::Action::kHelp) {
    writeOut(STDOUT_FILENO, geod::UsageText());
    return 0;
  }
  if (options.action == geod::Options::Action::kVersion) {
    writeOut(STDOUT_FILENO, geod::VersionText());
    return 0;
  }

  // Blocked before any thread starts, so that every thread inherits the
  // mask and the signals reach only the signalfd.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGHUP);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  geod::Fd signals(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) {
    logLine(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }

  Service service(options);
  if (!service.Start()) return 1;
  return service.Run(signals.get());
}
