// geotrace-map with the service's answer faked: the pass-through, the file
// written whole or not at all, and every failure's words and exit status.
#include "cmd/map/map_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace geotrace {
namespace {

namespace fs = std::filesystem;

// Returns only at end of file or on an error, so each write end of a pipe must be closed, or be
// closed later by another thread, or this blocks forever.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A missing file reads as an empty string, so callers compare against contents that are not empty.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns both ends of a pipe. Closing sets the end to -1, so a test can close one early and the
// destructor will not close that number again after the system has reused it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

struct CommandRun {
  int status = -1;
  std::string out, err;
  std::vector<std::string> asked;  // the traces handed to the fetcher
};

// Runs the command with `input` on its stdin, written by another thread in
// two parts, and the fetcher's answer `page`.
CommandRun RunWith(const std::vector<std::string>& args, const std::string& input,
                   Result<std::string> page) {
  Pipe in, out, err;
  CommandRun run;
  // A pipe holds a limited amount, 65536 bytes by default on Linux, so writing a longer input
  // before the command starts reading would block for good. Splitting at the half also lets a line
  // reach the command in pieces.
  std::thread writer([&] {
    std::size_t half = input.size() / 2;
    (void)!::write(in.write, input.data(), half);
    (void)!::write(in.write, input.data() + half, input.size() - half);
    // Gives the command its end of input; with this end open its reads would wait for more.
    in.CloseWrite();
  });
  std::string collectedOut, collectedErr;
  // Both outputs are drained while the command runs, so it cannot stall on a full pipe.
  std::thread outReader([&] { collectedOut = ReadAll(out.read); });
  std::thread errReader([&] { collectedErr = ReadAll(err.read); });
  run.status = RunGeotraceMap(args, in.read, out.write, err.write, [&](const std::string& trace) {
    run.asked.push_back(trace);
    return page;
  });
  // The readers finish only once these ends are closed, so closing must come before the joins.
  out.CloseWrite();
  err.CloseWrite();
  writer.join();
  outReader.join();
  errReader.join();
  // Copied after the joins, when no other thread touches the strings any more.
  run.out = collectedOut;
  run.err = collectedErr;
  return run;
}

// Gives each test a directory named after the process id, so test processes running at the same
// time do not share files, and removes it with whatever the test left there.
class MapCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("geotrace-map-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const std::string kTrace =
    "traceroute to www.example.test (198.51.100.22), 31 hops max, 52 byte packets\n"
    "1  : gw.home.test. (198.51.100.2)  1.450349ms Germany, Berlin, Home Network  as64496\n"
    "2  : *\n"
    "\n";

TEST_F(MapCommandTest, LinesPassThroughAndTheMapIsWrittenWhole) {
  fs::path file = dir_ / "route.html";
  CommandRun run = RunWith({file.string()}, kTrace, {"<!DOCTYPE html>page", {}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kTrace);
  ASSERT_EQ(run.asked, std::vector<std::string>{kTrace});
  EXPECT_EQ(ReadFile(file), "<!DOCTYPE html>page");
  // The message carries the resolved path, which differs from `file` when the temporary directory
  // is reached through a symbolic link. canonical() needs the file to exist.
  EXPECT_EQ(run.err, "geotrace-map: the map is in " + fs::canonical(file).string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "route.html.partial"));
  // A second run replaces the file.
  CommandRun again = RunWith({file.string()}, "", {"second", {}});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.asked, std::vector<std::string>{""}) << "an empty trace draws the empty map";
  EXPECT_EQ(ReadFile(file), "second");
}

TEST_F(MapCommandTest, FailuresLeaveNoFileAndSayWhy) {
  fs::path file = dir_ / "route.html";
  // Status 2 marks wrong arguments, 1 a failure after the trace was read. `asked` tells whether
  // the fetcher was called: it is true for the missing directory, as the page is fetched before
  // the output file turns out to be unwritable.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    Result<std::string> page;
    int status;
    std::string err;
    bool asked;
  };
  const std::string usage =
      "usage: geotrace-map FILE.html\n"
      "  reads geotrace's lines on standard input, passes them through to standard\n"
      "  output, and at the end writes the map of that trace to FILE.html\n";
  // One byte over the limit: with the 65536 named in the message this is 65537 bytes, written as
  // 32768 and 32769.
  std::string longTrace(kMaxTraceBytes + 1, 'x');
  const Case cases[] = {
      {"no file", {}, kTrace, {"page", {}}, 2, usage, false},
      {"two files", {file.string(), "b.html"}, kTrace, {"page", {}}, 2, usage, false},
      {"an option", {"-x"}, kTrace, {"page", {}}, 2, usage, false},
      {"too long",
       {file.string()},
       longTrace,
       {"page", {}},
       1,
       "geotrace-map: the trace is longer than the 65536 bytes the service takes; no map "
       "written\n",
       false},
      {"service refused",
       {file.string()},
       kTrace,
       {"", Error("the service answered 413: {\"error\":413}")},
       1,
       "geotrace-map: no map written: the service answered 413: {\"error\":413}\n",
       true},
      {"no directory",
       {(dir_ / "none" / "route.html").string()},
       kTrace,
       {"page", {}},
       1,
       "geotrace-map: no map written: " + (dir_ / "none" / "route.html.partial").string() +
           ": No such file or directory\n",
       true},
  };
  for (const Case& c : cases) {
    CommandRun run = RunWith(c.args, c.input, c.page);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(!run.asked.empty(), c.asked) << c.what;
    // Only failures with status 1 promise the copied lines; for wrong arguments the output is left
    // unchecked.
    if (c.status == 1) {
      EXPECT_EQ(run.out, c.input) << c.what << ": the lines still pass through";
    }
    // The cases share this path, so a file left by one would show up here at once.
    EXPECT_FALSE(fs::exists(file)) << c.what;
  }
  // Help that was asked for goes to standard output with status 0, while the same text after wrong
  // arguments goes to standard error with status 2.
  CommandRun help = RunWith({"--help"}, "", {"page", {}});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage);
}

// The limit bounds what is kept, not what is copied: of 100 bytes with a limit of 60, the text
// holds 60 and is marked truncated, yet all 100 come out. Inputs this small fit in the pipe, so no
// threads are needed.
TEST(PassThroughTest, KeepsTheFirstBytesAndCopiesAll) {
  Pipe in, out;
  std::string input(100, 'a');
  ASSERT_EQ(::write(in.write, input.data(), input.size()), 100);
  in.CloseWrite();
  Result<PassedThrough> passed = PassThrough(in.read, out.write, 60);
  out.CloseWrite();
  ASSERT_FALSE(passed.error) << passed.error.message();
  EXPECT_EQ(passed.value.text, std::string(60, 'a'));
  EXPECT_TRUE(passed.value.truncated);
  EXPECT_EQ(ReadAll(out.read), input);

  // A reader that went away ends it with the system's words (geotrace-map
  // ignores SIGPIPE, as here).
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in2, out2;
  // With its only read end closed, a write to this pipe fails with EPIPE, whose text is the
  // "Broken pipe" expected below.
  out2.CloseRead();
  ASSERT_EQ(::write(in2.write, "x\n", 2), 2);
  in2.CloseWrite();
  Result<PassedThrough> broken = PassThrough(in2.read, out2.write, 60);
  EXPECT_EQ(broken.error.message(), "writing standard output: write: Broken pipe");
}

}  // namespace
}  // namespace geotrace
