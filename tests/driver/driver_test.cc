/*
 * Runs the whole command through RunGeotrace inside the test process and compares its exit status
 * and output with exact text. FakeRun fills a DriverEnvironment with lambdas that stand in for
 * name resolution, the location lookup and the trace, and notes what they were called with. The
 * scripted trace sends hops into the driver's channels, the driver's report thread prints them to
 * a pipe, and the test reads that pipe only after RunGeotrace has returned. The order of entries
 * in `events` shows how set-up, trace and lookups followed each other.
 */
#include "cmd/main/driver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

#include "cmd/main/flags.h"
#include "tests/driver/pipe_capture.h"
#include "tracer/resolver.h"

namespace geotrace {
namespace {

using testing::PipeCapture;
using testing::WriteRecorder;

TracerouteHop Hop(int64_t ttl, bool success) {
  TracerouteHop hop;
  hop.Success = success;
  hop.TTL = ttl;
  if (success) {
    hop.Address = {192, 0, 2, static_cast<uint8_t>(ttl)};
    hop.ElapsedTime = 1'000'000;
  }
  return hop;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Linux lists one entry per thread in /proc/self/task, so counting the names that don't begin with
// a dot leaves out "." and "..". The result is 0 when the directory can't be opened.
int ThreadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// Knows one name with both kinds of address and one with IPv6 only.
ForwardAnswer KnownNames(const std::string& name) {
  IPv6 v6{{0x20, 0x01, 0x0d, 0xb8}};
  v6.bytes[15] = 1;
  if (name == "dual.test") return ForwardAnswer{0, 0, {v6, IPv4{192, 0, 2, 5}}};
  if (name == "v6only.test") return ForwardAnswer{0, 0, {v6}};
  return ForwardAnswer{EAI_NONAME, 0, {}};
}

// A run with a scripted tracer that resolves its destination as the real
// one does (destAddr, with the same names as the banner), delivers `hops`
// and then fails with `error` (or ends normally when it is empty).
struct FakeRun {
  std::vector<TracerouteHop> hops;
  std::string error;
  // Filled without a lock from the driver's side and from the report's lookups. That works because
  // "trace" is added before the first hop is sent, and a lookup can only follow a hop.
  std::vector<std::string> events;
  // The trace below calls KnownNames directly, so its own resolution leaves no entry here.
  std::vector<std::string> namesAsked;  // of the banner's resolver
  std::string tracedDestination;
  int64_t tracedMaxHops = 0, tracedRetries = 0;
  int threadsBefore = 0, threadsAtInit = 0;

  Outcome Run(const std::vector<std::string>& args) {
    PipeCapture out, err;
    auto collect = [&] { return Outcome{0, out.Drain(), err.Drain()}; };
    return Run(args, out.writeFd(), err.writeFd(), collect);
  }

  // `collect` runs after RunGeotrace has returned, because collecting closes the write ends the
  // driver prints to. Its status is a placeholder that is overwritten with the real one.
  template <typename Collect>
  Outcome Run(const std::vector<std::string>& args, int outFd, int errFd, Collect collect) {
    DriverEnvironment environment;
    environment.outFd = outFd;
    environment.errFd = errFd;
    environment.forwardLookup = [this](const std::string& name) {
      namesAsked.push_back(name);
      return KnownNames(name);
    };
    environment.initLookup = [this] {
      threadsAtInit = ThreadsOfThisProcess();
      events.push_back("init");
    };
    environment.lookup = [this](const std::string& address) {
      events.push_back("lookup " + address);
      return std::string("LOC");
    };
    environment.trace = [this](const std::string& destination, TracerouteOptions& options,
                               const HopChannels& channels) {
      events.push_back("trace");
      tracedDestination = destination;
      tracedMaxHops = options.MaxHops();
      tracedRetries = options.Retries();
      Result<TracerouteSummary> result;
      const Result<IPv4> address = destAddr(destination, KnownNames);
      if (address.error) {
        result.error = address.error;
        return result;
      }
      for (const TracerouteHop& hop : hops) notify(hop, channels);
      // Only a normal end closes the channels. After an error, here or in the resolution above,
      // they are left open, and the driver itself has to end the report thread.
      if (error.empty()) {
        closeNotify(channels);
      } else {
        result.error = Error(error);
      }
      return result;
    };
    threadsBefore = ThreadsOfThisProcess();
    const int status = RunGeotrace("gt", args, environment);
    Outcome outcome = collect();
    outcome.status = status;
    return outcome;
  }
};

// The flags reach the tracer shifted: -m 5 becomes 6 hops, in the banner too, and -q 3 becomes 2
// retries. Hop 2 is unanswered, so its address is never looked up.
TEST(RunGeotrace, NormalEndPrintsBannerHopsBlankLineAndExitsZero) {
  FakeRun run;
  run.hops = {Hop(1, true), Hop(2, false), Hop(3, true)};
  const Outcome outcome = run.Run({"-m", "5", "-q", "3", "192.0.2.3"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out,
            "traceroute to 192.0.2.3 (192.0.2.3), 6 hops max, 52 byte packets\n"
            "1  : 192.0.2.1 (192.0.2.1)  1ms LOC\n"
            "2  : *\n"
            "3  : 192.0.2.3 (192.0.2.3)  1ms LOC\n"
            "\n");
  EXPECT_EQ(run.tracedDestination, "192.0.2.3");
  EXPECT_EQ(run.tracedMaxHops, 6);
  EXPECT_EQ(run.tracedRetries, 2);
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"init", "trace", "lookup 192.0.2.1", "lookup 192.0.2.3"}));
}

// The lookup's set-up loads libcurl under the loader's lock, which creating
// a thread also takes: the report thread must exist before, or the trace
// would start only once libcurl is loaded.
TEST(RunGeotrace, LookupSetUpStartsOnceTheReportThreadRuns) {
  FakeRun run;
  run.hops = {Hop(1, true)};
  run.Run({"192.0.2.3"});
  // A count of 0 means the thread list could not be read, and the comparison below would then say
  // nothing about the report thread.
  ASSERT_GT(run.threadsBefore, 0);
  EXPECT_EQ(run.threadsAtInit, run.threadsBefore + 1);
  EXPECT_EQ(run.events, (std::vector<std::string>{"init", "trace", "lookup 192.0.2.1"}));
}

// Both hops are already sent when the trace fails, so their lines must still come out, and before
// the error. The blank line belongs to a normal end and is absent here.
TEST(RunGeotrace, FailedTraceKeepsEveryHopLineThenErrorWithoutLineBreak) {
  FakeRun run;
  run.hops = {Hop(1, true), Hop(2, true)};
  run.error = "operation not permitted";
  const Outcome outcome = run.Run({"192.0.2.9"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out,
            "traceroute to 192.0.2.9 (192.0.2.9), 31 hops max, 52 byte packets\n"
            "1  : 192.0.2.1 (192.0.2.1)  1ms LOC\n"
            "2  : 192.0.2.2 (192.0.2.2)  1ms LOC\n"
            "Error: operation not permitted");
}

TEST(RunGeotrace, BannerEachLineAndErrorAreOneWriteEach) {
  FakeRun run;
  run.hops = {Hop(1, false), Hop(2, true)};
  run.error = "boom";
  WriteRecorder out;
  PipeCapture err;
  std::vector<std::string> writes;
  // The writes have to be fetched inside the collector, after the run; the empty Outcome only
  // carries the status that Run fills in.
  const Outcome outcome = run.Run({"192.0.2.2"}, out.writeFd(), err.writeFd(), [&] {
    writes = out.Writes();
    return Outcome{};
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "traceroute to 192.0.2.2 (192.0.2.2), 31 hops max, 52 byte packets\n",
                        "1  : *\n", "2  : 192.0.2.2 (192.0.2.2)  1ms LOC\n", "Error: boom"}));
}

// The empty destination and one with IPv6 only get their banner; the
// trace's own resolution then fails before any hop.
TEST(RunGeotrace, FailureBeforeAnyHopGivesBannerAndErrorOnly) {
  struct Case {
    const char* destination;
    const char* out;
  };
  // KnownNames doesn't hold the last destination, so its banner address comes from reading the
  // text as an IPv6 literal. The banner shows it in short lower-case form, while the error repeats
  // it as typed.
  const Case cases[] = {
      {"", "traceroute to  (), 31 hops max, 52 byte packets\nError: lookup : no such host"},
      {"v6only.test",
       "traceroute to v6only.test (2001:db8::1), 31 hops max, 52 byte packets\n"
       "Error: lookup v6only.test: no IPv4 address"},
      {"2001:DB8:0::1",
       "traceroute to 2001:DB8:0::1 (2001:db8::1), 31 hops max, 52 byte packets\n"
       "Error: lookup 2001:DB8:0::1: no IPv4 address"},
  };
  for (const Case& c : cases) {
    FakeRun run;
    run.hops = {Hop(1, true)};  // never sent: the trace fails first
    const Outcome outcome = run.Run(*c.destination ? std::vector<std::string>{c.destination}
                                                   : std::vector<std::string>{});
    EXPECT_EQ(outcome.status, 1) << c.destination;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "") << c.destination;
    EXPECT_EQ(run.events, (std::vector<std::string>{"init", "trace"})) << c.destination;
    EXPECT_EQ(run.tracedDestination, c.destination);
  }
}

// Resolution for the banner fails first, so neither the lookup's set-up nor the trace starts, and
// the error is the whole output.
TEST(RunGeotrace, UnresolvableDestinationIsAnErrorLineWithoutTrace) {
  FakeRun run;
  const Outcome outcome = run.Run({"-m", "3", "nosuch.invalid"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "Error: lookup nosuch.invalid: no such host");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(run.namesAsked, std::vector<std::string>{"nosuch.invalid"});
  EXPECT_TRUE(run.events.empty());
}

TEST(RunGeotrace, BannerShowsTheNamesIPv4AddressAndTheTracerGetsTheTextAsTyped) {
  FakeRun run;
  const Outcome outcome = run.Run({"dual.test"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "traceroute to dual.test (192.0.2.5), 31 hops max, 52 byte packets\n\n");
  EXPECT_EQ(run.namesAsked, std::vector<std::string>{"dual.test"});
  EXPECT_EQ(run.tracedDestination, "dual.test");
}

TEST(RunGeotrace, ComplaintAndHelpTouchOnlyStderr) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {Case{{"-z", "192.0.2.1"}, 2}, Case{{"--help"}, 0}, Case{{"-m"}, 2}}) {
    FakeRun run;
    const Outcome outcome = run.Run(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args[0];
    EXPECT_EQ(outcome.out, "") << c.args[0];
    // The wording itself is checked in the flag tests; here it only matters that the parser's text
    // reaches stderr unchanged.
    EXPECT_EQ(outcome.err, ParseCommandLine("gt", c.args).errorText) << c.args[0];
    EXPECT_NE(outcome.err.find("Usage of gt:\n"), std::string::npos) << c.args[0];
    EXPECT_TRUE(run.events.empty()) << c.args[0];
  }
}

}  // namespace
}  // namespace geotrace
