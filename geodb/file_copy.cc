/*
 * Makes a private, unchangeable copy of a file and maps it for reading. Make checks the file,
 * copies it into a memfd, compares the file's state before and after, then seals and maps the
 * copy. The resulting FileCopy owns both the descriptor and the mapping, and moving it passes both
 * on.
 */
#include "geodb/file_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace geodb::internal {
namespace {

// Closes its descriptor on scope exit, so each early return in Make cleans up; release hands the
// descriptor over instead.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

geotrace::Error failure(const std::string& path, const std::string& what) {
  return geotrace::Error(path + ": " + what);
}

geotrace::Error systemFailure(const std::string& path, const char* what) {
  // Reads errno, so it must be called before anything else can change it.
  return failure(path, std::string(what) + ": " + std::strerror(errno));
}

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies `size` bytes from `in` to `out`; false with errno set, or with errno
// 0 when the file ended early (shrank under us).
bool copyBytes(int in, int out, std::size_t size) {
  std::size_t done = 0;
  bool useSendfile = true;
  char buffer[1 << 16];
  while (done < size) {
    ssize_t n;
    if (useSendfile) {
      // The null offset makes sendfile advance the position of `in` itself. A call may move less
      // than asked, hence the loop.
      n = sendfile(out, in, nullptr, size - done);
      // Falls back to read and write only while nothing has been copied; a later failure of this
      // kind is reported.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
        useSendfile = false;
        continue;
      }
    } else {
      // Capped at what is left, so bytes added to a growing file are not copied.
      n = read(in, buffer, std::min(sizeof buffer, size - done));
      if (n > 0) {
        for (ssize_t written = 0; written < n;) {
          ssize_t w = write(out, buffer + written, static_cast<std::size_t>(n - written));
          if (w < 0 && errno != EINTR) return false;
          if (w > 0) written += w;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // Tells Make that the file ended early, as opposed to a failed call.
      errno = 0;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FileCopy& FileCopy::operator=(FileCopy&& other) noexcept {
  if (this != &other) {
    // Must run before size_ is overwritten, because munmap needs the old length.
    Release();
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    modifiedAt_ = other.modifiedAt_;
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileCopy::~FileCopy() {
  Release();
  if (fd_ >= 0) close(fd_);
}

void FileCopy::Release() {
  // The descriptor stays open, so procPath still works afterwards, but views taken from bytes()
  // dangle. A second call does nothing.
  if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
}

std::string FileCopy::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

geotrace::Result<FileCopy> FileCopy::Make(const std::string& path) {
  Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return {{}, systemFailure(path, "cannot open")};
  struct stat before = {};
  if (fstat(in.get(), &before) != 0) return {{}, systemFailure(path, "cannot stat")};
  if (!S_ISREG(before.st_mode)) return {{}, failure(path, "not a regular file")};
  // A mapping of length 0 would fail, so an empty file gets its own message.
  if (before.st_size == 0) return {{}, failure(path, "empty file")};
  auto size = static_cast<std::size_t>(before.st_size);

  // Without MFD_ALLOW_SEALING the seals added below would be refused.
  Fd copy(memfd_create("geodb-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) return {{}, systemFailure(path, "cannot make a private copy")};
  if (!copyBytes(in.get(), copy.get(), size)) {
    if (errno == 0) return {{}, failure(path, "shrank while being read (a copy in progress?)")};
    return {{}, systemFailure(path, "cannot read")};
  }
  struct stat after = {};
  if (fstat(in.get(), &after) != 0) return {{}, systemFailure(path, "cannot stat")};
  // Catches a writer that changed the file in place during the copy. A rename over the path does
  // no harm, as `in` still refers to the old file.
  if (!sameVersion(before, after)) {
    return {{}, failure(path, "changed while being read (a copy in progress?)")};
  }
  // Nothing can change the copy now, not even through /proc.
  if (fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return {{}, systemFailure(path, "cannot seal the private copy")};
  }
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, copy.get(), 0);
  if (data == MAP_FAILED) return {{}, systemFailure(path, "cannot map the private copy")};

  FileCopy result;
  // Released only after the last step that can fail; until then `copy` closes the descriptor.
  result.fd_ = copy.release();
  result.data_ = static_cast<const char*>(data);
  result.size_ = size;
  result.modifiedAt_ = after.st_mtim.tv_sec;
  return {std::move(result), {}};
}

}  // namespace geodb::internal
