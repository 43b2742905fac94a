// The data watcher on a real file system (a fresh directory under TMPDIR):
// files written in place and renamed into place, and a data directory that
// does not exist when the watch begins, made afterwards (as a package's
// maintainer script may do after the service started), or removed and made
// again.
#include "cmd/geod/watcher.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {
// Run before each inotify_add_watch (below) when set: makes a race happen at
// the one moment that shows it.
std::function<void(const char* path)> beforeAddWatch;
}  // namespace

// The watcher's calls come here first (this binary defines the symbol), then
// go on to the C library's.
extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
  using AddWatch = int (*)(int, const char*, std::uint32_t);
  static auto next = reinterpret_cast<AddWatch>(dlsym(RTLD_NEXT, "inotify_add_watch"));
  if (beforeAddWatch) beforeAddWatch(path);
  return next(fd, path, mask);
}

namespace geod {
namespace {

using Change = FileWatcher::Change;
namespace fs = std::filesystem;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "gt-watcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // As the data fetch does: written beside, then renamed into place.
  static void renameInto(const fs::path& path, const std::string& text) {
    fs::path part = path.parent_path() / ("." + path.filename().string() + ".part");
    write(part, text);
    fs::rename(part, path);
  }

  // The strongest change seen until one is complete or `seconds` pass.
  static Change waitFor(FileWatcher& watcher, double seconds = 2) {
    Change seen = Change::kNone;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen != Change::kComplete && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{watcher.fd(), POLLIN, 0};
      if (::poll(&fd, 1, 50) > 0) seen = std::max(seen, watcher.ReadEvents());
    }
    return seen;
  }

  fs::path root_;
};

TEST_F(WatcherTest, FilesChangedInTheirDirectory) {
  fs::path data = root_ / "data.csv";
  write(data, "old");
  auto watcher = FileWatcher::Watch({data.string()});
  ASSERT_FALSE(watcher.error) << watcher.error.message();
  EXPECT_EQ(watcher.value.Awaited(), "");

  write(root_ / "other.csv", "not watched");
  EXPECT_EQ(waitFor(watcher.value, 0.3), Change::kNone);

  renameInto(data, "new");
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);

  {
    // Open for writing: not complete until closed.
    std::ofstream open(data);
    open << "partial" << std::flush;
    EXPECT_EQ(waitFor(watcher.value, 0.3), Change::kWriting);
  }
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
}

TEST_F(WatcherTest, DirectoryThatAppearsAfterwards) {
  // Two levels missing, as /var/lib/geotrace-geod under a /var/lib without it.
  fs::path directory = root_ / "lib" / "geotrace-geod";
  fs::path data = directory / "data.csv";
  auto watcher = FileWatcher::Watch({data.string(), (directory / "MANIFEST.sha256").string()});
  ASSERT_FALSE(watcher.error) << watcher.error.message();
  EXPECT_EQ(watcher.value.Awaited(), directory.string());

  fs::create_directory(root_ / "lib");
  // The next level is not the data's directory yet: nothing for the caller.
  EXPECT_EQ(waitFor(watcher.value, 0.3), Change::kNone);
  EXPECT_EQ(watcher.value.Awaited(), directory.string());

  // The directory appearing counts as complete: files may be in it already.
  fs::create_directory(directory);
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
  EXPECT_EQ(watcher.value.Awaited(), "");

  // And from then on, its files are watched.
  write(directory / "unrelated", "x");
  EXPECT_EQ(waitFor(watcher.value, 0.3), Change::kNone);
  renameInto(data, "rows");
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
}

TEST_F(WatcherTest, DirectoryMadeWithItsFilesBeforeTheWatcherLooks) {
  // The whole tree lands between two reads: made, filled, all before the
  // watcher reads the ancestor's event.
  fs::path directory = root_ / "a" / "b";
  auto watcher = FileWatcher::Watch({(directory / "data.csv").string()});
  ASSERT_FALSE(watcher.error) << watcher.error.message();
  fs::create_directories(directory);
  renameInto(directory / "data.csv", "rows");
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
  EXPECT_EQ(watcher.value.Awaited(), "");
}

TEST_F(WatcherTest, DirectoryMadeJustBeforeItsAncestorsWatchBegins) {
  // The path was looked for and missing; then, before the ancestor's watch
  // began, the directories were made: no event will ever tell of them.
  fs::path directory = root_ / "state" / "geotrace-geod";
  beforeAddWatch = [&](const char* path) {
    if (path == root_.string()) fs::create_directories(directory);
  };
  auto watcher = FileWatcher::Watch({(directory / "data.csv").string()});
  beforeAddWatch = nullptr;
  ASSERT_FALSE(watcher.error) << watcher.error.message();
  EXPECT_EQ(watcher.value.Awaited(), "");
  renameInto(directory / "data.csv", "rows");
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
}

TEST_F(WatcherTest, DirectoryRemovedAndMadeAgain) {
  // A purge and a new install while the service runs.
  fs::path directory = root_ / "state";
  fs::create_directory(directory);
  auto watcher = FileWatcher::Watch({(directory / "data.csv").string()});
  ASSERT_FALSE(watcher.error) << watcher.error.message();
  fs::remove_all(directory);
  waitFor(watcher.value, 0.3);
  EXPECT_EQ(watcher.value.Awaited(), directory.string());
  fs::create_directory(directory);
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
  renameInto(directory / "data.csv", "rows");
  EXPECT_EQ(waitFor(watcher.value), Change::kComplete);
}

TEST_F(WatcherTest, PathThroughAFileIsAnError) {
  write(root_ / "plain", "a file where a directory should be");
  auto watcher = FileWatcher::Watch({(root_ / "plain" / "data.csv").string()});
  ASSERT_TRUE(watcher.error);
  EXPECT_EQ(watcher.error.message(),
            "inotify on " + (root_ / "plain").string() + ": Not a directory");
}

}  // namespace
}  // namespace geod
