#include "cmd/geod/watcher.h"

#include <limits.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace geod {
namespace {

// The same mask on every watch: inotify_add_watch of an inode already watched
// replaces its mask, and a directory can be both an ancestor awaited and a
// data directory. IN_CREATE and IN_MOVED_TO also show a directory appearing.
constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE;

struct SplitPath {
  std::string directory, name;
};

SplitPath splitPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// "/var/lib" for "/var/lib/geotrace-geod"; "" above "/" and ".".
std::string parentOf(const std::string& directory) {
  if (directory == "/" || directory == ".") return "";
  return splitPath(directory).directory;
}

}  // namespace

geotrace::Result<bool> FileWatcher::arm(const std::string& directory) {
  // A directory made below an ancestor after that ancestor was found to
  // lack it, but before its watch began, shows no event there: so once the
  // ancestor is watched, the walk is made again while it finds more of the
  // path than before (at most once per level, unless the path keeps coming
  // and going).
  constexpr int kWalks = 64;
  std::size_t deepest = 0;  // length of the deepest ancestor watched so far
  for (int walk = 0; walk < kWalks; ++walk) {
    for (auto& [watch, below] : awaitedByWatch_) below.erase(directory);
    std::string at = directory;
    for (; !at.empty(); at = parentOf(at)) {
      int watch = inotify_add_watch(inotify_.get(), at.c_str(), kEvents | IN_ONLYDIR);
      if (watch >= 0) {
        if (at == directory) {
          directoryByWatch_[watch] = directory;
          return {true, {}};
        }
        awaitedByWatch_[watch].insert(directory);
        break;
      }
      // Only a directory that is not there (yet) is waited for; any other
      // failure (no permission, no watches left) is the caller's to report.
      if (errno != ENOENT) {
        return {false, geotrace::Error("inotify on " + at + ": " + std::strerror(errno))};
      }
    }
    if (at.empty()) {
      return {false, geotrace::Error("inotify on " + directory + ": no part of the path exists")};
    }
    if (walk > 0 && at.size() <= deepest) return {false, {}};
    deepest = at.size();
  }
  return {false, {}};
}

geotrace::Result<FileWatcher> FileWatcher::Watch(const std::vector<std::string>& files) {
  FileWatcher watcher;
  watcher.inotify_ = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watcher.inotify_) {
    return {{}, geotrace::Error(std::string("inotify: ") + std::strerror(errno))};
  }
  std::vector<std::string> paths;
  for (const std::string& file : files) {
    paths.push_back(file);
    // A link replaced by renaming is seen in its own directory; a target
    // rewritten in place only in the target's.
    if (char* resolved = realpath(file.c_str(), nullptr)) {
      if (file != resolved) paths.emplace_back(resolved);
      std::free(resolved);
    }
  }
  for (const std::string& path : paths) {
    auto [directory, name] = splitPath(path);
    watcher.namesByDirectory_[directory].insert(name);
  }
  for (const auto& [directory, names] : watcher.namesByDirectory_) {
    auto armed = watcher.arm(directory);
    if (armed.error) return {{}, armed.error};
  }
  return {std::move(watcher), {}};
}

FileWatcher::Change FileWatcher::ReadEvents() {
  Change change = Change::kNone;
  std::set<std::string> appeared;  // awaited directories whose next step showed
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (true) {
    ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length <= 0) break;
    for (char* at = buffer; at < buffer + length;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        change = Change::kComplete;  // events were lost: assume the worst
        for (const auto& [watch, below] : awaitedByWatch_)
          appeared.insert(below.begin(), below.end());
        continue;
      }
      if (event->mask & IN_IGNORED) {
        // The directory went away (removed, or its file system unmounted):
        // wait for it again from above.
        if (auto gone = directoryByWatch_.find(event->wd); gone != directoryByWatch_.end()) {
          appeared.insert(gone->second);
          directoryByWatch_.erase(gone);
        }
        if (auto gone = awaitedByWatch_.find(event->wd); gone != awaitedByWatch_.end()) {
          appeared.insert(gone->second.begin(), gone->second.end());
          awaitedByWatch_.erase(gone);
        }
        continue;
      }
      if (event->len == 0) continue;
      const std::string name = event->name;
      if (auto awaited = awaitedByWatch_.find(event->wd); awaited != awaitedByWatch_.end()) {
        // Something appeared in an ancestor: perhaps the next directory down.
        appeared.insert(awaited->second.begin(), awaited->second.end());
      }
      auto directory = directoryByWatch_.find(event->wd);
      if (directory == directoryByWatch_.end()) continue;
      const auto& names = namesByDirectory_[directory->second];
      if (!names.contains(name)) continue;
      if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        change = Change::kComplete;
      } else if (change == Change::kNone) {
        change = Change::kWriting;
      }
    }
  }
  // Each directory that may have appeared is armed again: watched itself
  // when it is there, or from the nearest ancestor that now is. Files may
  // already be in it (renamed there before the watch), so its appearing
  // counts as a complete change: the caller looks at what is there.
  for (const std::string& directory : appeared) {
    bool alreadyWatched = false;
    for (const auto& [watch, watched] : directoryByWatch_) alreadyWatched |= watched == directory;
    if (alreadyWatched) continue;
    auto armed = arm(directory);
    if (!armed.error && armed.value) change = Change::kComplete;
  }
  return change;
}

std::string FileWatcher::Awaited() const {
  std::set<std::string> awaited;
  for (const auto& [watch, below] : awaitedByWatch_) awaited.insert(below.begin(), below.end());
  std::string out;
  for (const std::string& directory : awaited) out += (out.empty() ? "" : ", ") + directory;
  return out;
}

}  // namespace geod
