#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/geod/fd.h"

namespace geod {

/// Watches the directories of a set of files (inotify), so that a file copied
/// over in place and a file renamed into place are both seen, as is a
/// symbolic link's target. A directory that does not exist yet (a package's
/// data directory made after the service started) is waited for: the
/// nearest ancestor that exists is watched, and each directory on the way is
/// watched in turn as it appears, down to the files' own.
class FileWatcher {
 public:
  enum class Change {
    kNone,
    kWriting,   // written to, not yet closed: more may follow
    kComplete,  // closed after writing, renamed into place, or its directory appeared
  };

  static geotrace::Result<FileWatcher> Watch(const std::vector<std::string>& files);

  /// For poll(); readable when events are pending.
  int fd() const { return inotify_.get(); }

  /// Reads the pending events; the strongest change seen among the files.
  Change ReadEvents();

  /// The directories not there yet, as awaited ("" when every one is).
  std::string Awaited() const;

 private:
  // Watches `directory` for `names`, or its nearest existing ancestor for
  // the next step down to it; true when `directory` itself is watched.
  geotrace::Result<bool> arm(const std::string& directory);

  Fd inotify_;
  std::map<std::string, std::set<std::string>> namesByDirectory_;
  std::map<int, std::string> directoryByWatch_;          // watches on the files' directories
  std::map<int, std::set<std::string>> awaitedByWatch_;  // watches on ancestors: directories below
};

}  // namespace geod
