/*
 * Reports whether watched files are being written or have been completely replaced, using inotify
 * on their directories rather than on the files themselves. Setup records, per watch descriptor,
 * the file names of interest; reading then drains the queue and drops events for other names in
 * those directories.
 */
#include "cmd/geod/watcher.h"

#include <limits.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace geod {
namespace {

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE;

// "/geo.db" splits into "/" and "geo.db", "data/geo.db" into "data" and "geo.db", and a bare
// "geo.db" gets the directory ".".
void splitPath(const std::string& path, std::string& directory, std::string& name) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
  } else {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

}  // namespace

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
    std::string directory, name;
    splitPath(path, directory, name);
    int watch = inotify_add_watch(watcher.inotify_.get(), directory.c_str(), kEvents);
    if (watch < 0) {
      return {{}, geotrace::Error("inotify on " + directory + ": " + std::strerror(errno))};
    }
    // inotify returns the same descriptor for a directory already watched, so files sharing one
    // gather in the same set of names.
    watcher.namesByWatch_[watch].insert(name);
  }
  return {std::move(watcher), {}};
}

// Folds all pending events into one result: kComplete outranks kWriting and is not lowered by
// later events.
FileWatcher::Change FileWatcher::ReadEvents() {
  Change change = Change::kNone;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (true) {
    ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop with an error return instead
    // of waiting.
    if (length <= 0) break;
    for (char* at = buffer; at < buffer + length;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // Records vary in length, as len covers the name and its padding. Advancing before the
      // checks lets each continue move on to the next record.
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        change = Change::kComplete;  // events were lost: assume the worst
        continue;
      }
      auto names = namesByWatch_.find(event->wd);
      if (names == namesByWatch_.end() || event->len == 0 || !names->second.contains(event->name)) {
        continue;
      }
      if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        change = Change::kComplete;
      } else if (change == Change::kNone) {
        change = Change::kWriting;
      }
    }
  }
  return change;
}

}  // namespace geod
