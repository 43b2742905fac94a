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
/// symbolic link's target.
class FileWatcher {
 public:
  enum class Change {
    kNone,
    kWriting,   // written to, not yet closed: more may follow
    kComplete,  // closed after writing, or renamed into place
  };

  static geotrace::Result<FileWatcher> Watch(const std::vector<std::string>& files);

  /// For poll(); readable when events are pending.
  int fd() const { return inotify_.get(); }

  /// Reads the pending events; the strongest change seen among the files.
  Change ReadEvents();

 private:
  Fd inotify_;
  std::map<int, std::set<std::string>> namesByWatch_;
};

}  // namespace geod
