// The command line: what each form sets, and the exact complaint for each
// mistake (the caller adds the usage and exits with status 2).
#include "cmd/geod/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace geod {
namespace {

// Takes the arguments by value because ParseOptions wants writable char pointers, as main gets
// them. The program name goes in first, as argv[0], so the tests list just what a user types after
// it.
geotrace::Result<Options> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "geotrace-geod");
  std::vector<char*> argv;
  // These pointers lead into args, so the insertion above has to come first: it moves the strings,
  // and short ones keep their characters inside themselves.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The count includes the program name but not the closing null pointer. args is destroyed on
  // return, so nothing the result keeps may point into argv.
  return ParseOptions(static_cast<int>(args.size()), argv.data());
}

// No test here creates these files: the names are checked for being given in a pair, not for what
// they lead to.
const std::vector<std::string> kTls = {"--tls-cert", "c.pem", "--tls-key", "k.pem"};

// Works on copies, so shared lists such as kTls stay as they are and calls can be nested to build
// longer command lines.
std::vector<std::string> with(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(OptionsTest, ServingFormsSetWhatTheySay) {
  // Mixes "--name value" with "--name=value" on purpose, even for the same option, as both
  // spellings have to do the same.
  auto tls = parse(with({"--listen", "127.0.0.1:8443", "--listen=[::1]:443", "--data", "a.mmdb",
                         "--data=b.csv", "--overlay", "own.csv", "--threads", "3",
                         "--max-connections", "50", "--log-requests", "--wait-for-data"},
                        kTls));
  ASSERT_FALSE(tls.error) << tls.error.message();
  const Options& o = tls.value;
  EXPECT_EQ(o.action, Options::Action::kServe);
  // Stops the test if an address is missing, since the lines below index into the list.
  ASSERT_EQ(o.listen.size(), 2u);
  EXPECT_EQ(o.listen[0].text, "127.0.0.1:8443");
  EXPECT_EQ(o.listen[0].address.ss_family, AF_INET);
  EXPECT_EQ(o.listen[1].text, "[::1]:443");
  EXPECT_EQ(o.listen[1].address.ss_family, AF_INET6);
  EXPECT_FALSE(o.plain);
  EXPECT_EQ(o.tlsCert, "c.pem");
  EXPECT_EQ(o.tlsKey, "k.pem");
  // Repeated --data options add up and keep their order, which matters because the first one also
  // decides mapDir.
  EXPECT_EQ(o.files.data, (std::vector<std::string>{"a.mmdb", "b.csv"}));
  EXPECT_EQ(o.files.overlay, "own.csv");
  EXPECT_EQ(o.threads, 3u);
  EXPECT_EQ(o.maxConnections, 50u);
  EXPECT_TRUE(o.logRequests);
  EXPECT_TRUE(o.waitForData);
  EXPECT_EQ(o.mapDir, ".");  // the folder of the first --data file

  // An overlay alone is enough data to serve with, and port 0 is a valid port to listen on. The
  // options left out show their defaults.
  auto plain = parse({"--plain", "--listen", "0.0.0.0:0", "--overlay", "own.csv"});
  ASSERT_FALSE(plain.error) << plain.error.message();
  EXPECT_TRUE(plain.value.plain);
  EXPECT_EQ(plain.value.listen[0].text, "0.0.0.0:0");
  EXPECT_TRUE(plain.value.files.data.empty());
  EXPECT_EQ(plain.value.threads, 0u);  // one per CPU
  EXPECT_EQ(plain.value.maxConnections, 1024u);
  EXPECT_FALSE(plain.value.logRequests);  // no request is logged by default
  EXPECT_FALSE(plain.value.waitForData);  // a missing file is a start failure by default

  // localhost: both loopback addresses, each marked as the form's, which the
  // server may leave out where the host lacks one; an address named as
  // such is not.
  auto local =
      parse({"--plain", "--listen", "localhost:8080", "--listen", "192.0.2.1:80", "--data", "d"});
  ASSERT_FALSE(local.error) << local.error.message();
  // Two --listen options give three entries: localhost becomes its IPv4 and its IPv6 address, in
  // that order, at the place where it was given.
  ASSERT_EQ(local.value.listen.size(), 3u);
  EXPECT_EQ(local.value.listen[0].text, "127.0.0.1:8080");
  EXPECT_EQ(local.value.listen[0].address.ss_family, AF_INET);
  EXPECT_EQ(local.value.listen[1].text, "[::1]:8080");
  EXPECT_EQ(local.value.listen[1].address.ss_family, AF_INET6);
  EXPECT_EQ(local.value.listen[0].form, "localhost:8080");
  EXPECT_EQ(local.value.listen[1].form, "localhost:8080");
  EXPECT_EQ(local.value.listen[2].form, "");

  // An IPv6 address is shown in its canonical form.
  auto canonical = parse({"--plain", "--listen", "[2001:DB8:0::1]:80", "--data", "d"});
  ASSERT_FALSE(canonical.error);
  // The capitals become small and the written-out zero group is folded into the "::", so one
  // address has one text however it was typed.
  EXPECT_EQ(canonical.value.listen[0].text, "[2001:db8::1]:80");

  // The map's files: beside the first data file unless --map-dir names them.
  struct MapDirCase {
    std::vector<std::string> args;
    std::string mapDir;
  };
  // In the first row the second --data file lies elsewhere and has no say. "/a.mmdb" gives "/" and
  // not an empty string, which is kept for having no data file at all. --map-dir wins whether or
  // not there is one.
  for (const MapDirCase& c : std::vector<MapDirCase>{
           {{"--data", "/var/lib/geotrace-geod/a.mmdb", "--data", "/b/c.csv"},
            "/var/lib/geotrace-geod"},
           {{"--data", "/a.mmdb"}, "/"},
           {{"--overlay", "own.csv"}, ""},
           {{"--overlay", "own.csv", "--map-dir", "/srv/map"}, "/srv/map"},
           {{"--data", "/d/a.mmdb", "--map-dir=/srv/map"}, "/srv/map"},
       }) {
    auto parsed = parse(with({"--plain", "--listen", "127.0.0.1:0"}, c.args));
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    // args[1] is the first option's value and names the row in a failure, so each row needs at
    // least two arguments.
    EXPECT_EQ(parsed.value.mapDir, c.mapDir) << c.args[1];
  }
}

TEST(OptionsTest, HelpAndVersionNeedNothingElse) {
  // None of these lines has an address, a certificate or data, each of which is a complaint when
  // serving, so the action has to be settled before those checks.
  EXPECT_EQ(parse({"-h"}).value.action, Options::Action::kHelp);
  EXPECT_EQ(parse({"--help"}).value.action, Options::Action::kHelp);
  EXPECT_EQ(parse({"--version"}).value.action, Options::Action::kVersion);
  // The text has to credit the data's sources and name their licence, as CC BY asks for
  // attribution. Rewording it can break these checks.
  std::string version = VersionText();
  EXPECT_TRUE(version.starts_with("geotrace-geod ")) << version;
  EXPECT_NE(version.find("DB-IP (https://db-ip.com)"), std::string::npos) << version;
  EXPECT_NE(version.find("RouteViews"), std::string::npos) << version;
  EXPECT_NE(version.find("CC BY 4.0"), std::string::npos) << version;
}

// Rows with nothing but a bad --listen value still expect the complaint about that value, not
// about the missing certificate or data. Each argument is therefore judged before the command line
// as a whole.
TEST(OptionsTest, MistakesAreNamed) {
  // listen, data and kTls together make a valid command line. Most rows leave out one part or add
  // one mistake, so a single complaint applies.
  const std::vector<std::string> listen = {"--listen", "127.0.0.1:443"};
  const std::vector<std::string> data = {"--data", "d.mmdb"};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Numbers are tested just outside their range: 0 and 257 for threads, 65536 for a port. A sign
  // is refused, so "+80" is no port. localhost:443 already stands for [::1]:443, which makes the
  // explicit one a duplicate. "::1:443" could itself be an address, hence the brackets. Where a
  // message shows two colons, the first is the user's and the second belongs to the message.
  const Case cases[] = {
      {with(kTls, data), "no --listen ADDRESS:PORT given"},
      {with(listen, data),
       "no --tls-cert FILE and --tls-key FILE given (or --plain for plain HTTP)"},
      {with(with(listen, data), {"--tls-cert", "c.pem"}), "--tls-cert needs --tls-key FILE"},
      {with(with(listen, data), {"--tls-key", "k.pem"}), "--tls-key needs --tls-cert FILE"},
      {with(with(with(listen, data), kTls), {"--plain"}),
       "--plain excludes --tls-cert and --tls-key"},
      {with(listen, kTls), "no --data FILE or --overlay FILE given"},
      {with(with(listen, kTls), {"--overlay", "a", "--overlay", "b"}),
       "--overlay may be given once"},
      {with(with(listen, kTls), {"--data", "d", "--listen", "127.0.0.1:443"}),
       "--listen 127.0.0.1:443 given twice"},
      {with(with(listen, kTls), {"--data", "d", "--threads", "0"}),
       "--threads 0: expected a number from 1 to 256"},
      {with(with(listen, kTls), {"--data", "d", "--threads", "257"}),
       "--threads 257: expected a number from 1 to 256"},
      {with(with(listen, kTls), {"--data", "d", "--threads", "two"}),
       "--threads two: expected a number from 1 to 256"},
      {with(with(listen, kTls), {"--data", "d", "--max-connections", "0"}),
       "--max-connections 0: expected a number from 1 to 1000000"},
      {with(with(listen, kTls), {"--data", "d", "--max-connections", "-5"}),
       "--max-connections -5: expected a number from 1 to 1000000"},
      {with(with(listen, kTls), {"--data", "d", "--port", "80"}), "unknown option --port"},
      {with(with(listen, kTls), {"--data", "d", "-x"}), "unknown option -x"},
      {with(with(listen, kTls), {"--data"}), "--data needs a value"},
      {with(with(listen, kTls), {"--data", "d", "--log-requests=yes"}),
       "--log-requests takes no value"},
      {with(with(listen, kTls), {"--data", "d", "--wait-for-data=1"}),
       "--wait-for-data takes no value"},
      {with(with(listen, kTls), {"--data", "d", "--plain=no"}), "--plain takes no value"},
      {with(with(listen, kTls), {"--data", "d", "--map-dir="}), "--map-dir needs a directory"},
      {with(with(listen, kTls), {"--data", "d", "extra"}), "unexpected argument extra"},
      {{"--listen", "example.test:443"},
       "--listen example.test:443: not an IPv4 address (host names are not looked up)"},
      {{"--listen", "localhost:https"},
       "--listen localhost:https: the port is not a number from 0 to 65535"},
      {{"--listen", "localhost:"}, "--listen localhost:: the port is not a number from 0 to 65535"},
      {with(with({"--listen", "localhost:443", "--listen", "[::1]:443"}, kTls), {"--data", "d"}),
       "--listen [::1]:443 given twice"},
      {{"--listen", "192.0.2.1"}, "--listen 192.0.2.1: expected ADDRESS:PORT"},
      {{"--listen", "192.0.2.1:"}, "--listen 192.0.2.1:: the port is not a number from 0 to 65535"},
      {{"--listen", "192.0.2.1:65536"},
       "--listen 192.0.2.1:65536: the port is not a number from 0 to 65535"},
      {{"--listen", "192.0.2.1:+80"},
       "--listen 192.0.2.1:+80: the port is not a number from 0 to 65535"},
      {{"--listen", "192.0.2.256:80"},
       "--listen 192.0.2.256:80: not an IPv4 address (host names are not looked up)"},
      {{"--listen", "::1:443"},
       "--listen ::1:443: an IPv6 address is written in brackets: [IPV6]:PORT"},
      {{"--listen", "[::1]443"}, "--listen [::1]443: expected [IPV6]:PORT"},
      {{"--listen", "[::1]"}, "--listen [::1]: expected [IPV6]:PORT"},
      {{"--listen", "[fe80::1%eth0]:443"}, "--listen [fe80::1%eth0]:443: not an IPv6 address"},
      {{"--listen", "[192.0.2.1]:443"}, "--listen [192.0.2.1]:443: not an IPv6 address"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    // Joins the arguments, so a failure shows the command line it came from.
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    // Stops at a command line that is accepted by mistake, as there would be no message to
    // compare.
    ASSERT_TRUE(result.error) << shown;
    EXPECT_EQ(result.error.message(), c.error) << shown;
  }
}

}  // namespace
}  // namespace geod
