#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace geodb::internal {

/// A file's bytes copied into anonymous memory of this process (a sealed
/// memfd, mapped read-only), so that whatever happens to the file afterwards,
/// in place or by rename, cannot reach what is served from the copy.
class FileCopy {
 public:
  FileCopy() = default;
  FileCopy(FileCopy&& other) noexcept { *this = std::move(other); }
  FileCopy& operator=(FileCopy&& other) noexcept;
  ~FileCopy();

  /// Fails, naming the file, when it cannot be read, or changed while it was
  /// being copied (a copy in progress: it is read again once complete).
  static geotrace::Result<FileCopy> Make(const std::string& path);

  std::string_view bytes() const { return {data_, size_}; }
  /// The modification time of the version copied, seconds since the epoch.
  std::int64_t modifiedAt() const { return modifiedAt_; }
  /// A path by which the copy itself can be opened (for libraries that open
  /// by name).
  std::string procPath() const;
  /// Drops the mapping; the copy lives on while something else holds it open.
  void Release();

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t modifiedAt_ = 0;
};

}  // namespace geodb::internal
