// The map's routes and pages as pure functions of the request and of the
// files they read: statuses, types and policies, the GeoJSON embedded so
// that nothing in it can end its element, and the standalone page's inlined
// parts and their hashes.
#include "cmd/geod/map_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/geod/route_map.h"
#include "geodb/manifest.h"

namespace geod {
namespace {

namespace fs = std::filesystem;

// Ignores both its context and the address, which is why kData can pass a null context. Every
// address comes back as found in Germany, with no coordinates set.
geodb::Answer FakeLookup(const void*, const geodb::IpAddress&) {
  geodb::Answer answer;
  answer.outcome = geodb::Outcome::kFound;
  answer.location.country = "Germany";
  return answer;
}

// Stands for data in service. The empty RouteData used further down makes the same POST to /map
// answer 503 instead.
const RouteData kData{FakeLookup, nullptr, nullptr};

// Binary mode writes the bytes as given, so sizes and hashes computed from the string hold for the
// file too. Truncation lets a test overwrite a file SetUp made. The stream closes on return, so
// the text is on disk before the caller goes on.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Compares names exactly, so callers pass them in lower case. The first match wins, and an absent
// header gives the same empty string as one with an empty value.
std::string Header(const Reply& reply, const std::string& name) {
  for (const auto& [field, value] : reply.headers) {
    if (field == name) return value;
  }
  return "";
}

// Builds a policy's hash source: the base64 of the binary digest, not of its hex text, in single
// quotes. A SHA-256 digest is 32 bytes, which encode to 44 characters and a NUL, so 64 bytes are
// enough.
std::string Sha256Source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  // The returned length leaves out the terminating NUL, so the string below takes the 44
  // characters and nothing after them.
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) +
         "'";
}

// Every text between <TAG> and </TAG>, in order.
std::vector<std::string> Elements(const std::string& html, const std::string& tag) {
  std::vector<std::string> found;
  // Matches a tag without attributes. The page's JSON blocks open with type and id attributes, so
  // they are passed over and the scripts found are the ones a browser runs.
  std::string open = "<" + tag + ">";
  std::string close = "</" + tag + ">";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    std::size_t start = at + open.size();
    std::size_t end = html.find(close, start);
    if (end == std::string::npos) break;
    found.push_back(html.substr(start, end - start));
    // Goes on from the closing tag, so text inside an element that looks like another opening tag
    // is not counted as an element.
    at = end;
  }
  return found;
}

// Gives each test a small tree of map files on disk and registers it with SetMapAssets. Tests may
// change or delete these files freely, as SetUp writes them again for the next one.
class MapPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process share the name in turn, which works because TearDown removes the folder.
    dir_ = fs::temp_directory_path() / ("geod-map-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "leaflet");
    fs::create_directories(dir_ / "map");
    // The contents are short and distinct, so a reply's first bytes tell which file it came from.
    WriteFile(dir_ / "leaflet" / "leaflet.min.js", "var L = {};");
    WriteFile(dir_ / "leaflet" / "leaflet.css", ".leaflet-pane{position:absolute}");
    WriteFile(dir_ / "map" / "land-110m.json", R"({"type":"Topology","objects":{}})");
    WriteFile(dir_ / "map" / "topojson-client.min.js", "var topojson = {};");
    assets_.leafletDir = (dir_ / "leaflet").string();
    assets_.mapDir = (dir_ / "map").string();
    // MapRoute takes no folders as arguments and depends on this call, while BuildMapPage is
    // handed assets_ directly.
    SetMapAssets(assets_);
  }
  void TearDown() override {
    // Unregisters the folders before they are deleted, so the registered assets do not name a
    // removed tree.
    SetMapAssets(MapAssets{});
    fs::remove_all(dir_);
  }

  static Reply Ask(std::string_view method, std::string_view path, std::string_view body = "") {
    Request request{HttpVersion::kHttp11, method, path};
    request.body = body;
    std::optional<Reply> reply = MapRoute(request, kData);
    // Status 0 stands for a path MapRoute left alone. No case expects it, so such a path fails its
    // status check instead of reading an empty optional.
    return reply ? *reply : Reply{0, "not the map's"};
  }

  fs::path dir_;
  MapAssets assets_;
};

TEST_F(MapPageTest, RoutesAnswerWithTheirTypesAndPolicy) {
  struct Case {
    std::string method, path;
    int status;
    std::string contentType;  // for 200
    std::string bodyStart;    // the body's first bytes
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  // Of the queries listed, standalone=1 on a POST passes and the rest are 400, even on a path that
  // exists. A name under /map/ that is not on offer is 404, the one with dots included. HEAD is
  // answered with the page still in the reply's body. POST is taken at /map but refused at /,
  // whose message names fewer methods.
  const Case cases[] = {
      {"GET", "/", 200, html, "<!DOCTYPE html>"},
      {"GET", "/map", 200, html, "<!DOCTYPE html>"},
      {"HEAD", "/map", 200, html, "<!DOCTYPE html>"},
      {"POST", "/map", 200, html, "<!DOCTYPE html>"},
      {"POST", "/map?standalone=1", 200, html, "<!DOCTYPE html>"},
      {"GET", "/map/leaflet.js", 200, js, "var L = {};"},
      {"GET", "/map/leaflet.css", 200, css, ".leaflet-pane"},
      {"GET", "/map/land.json", 200, "application/json", R"({"type":"Topology")"},
      {"GET", "/map/topojson-client.js", 200, js, "var topojson"},
      {"GET", "/map/land.js", 200, js, R"(window.geotraceLand = {"type":"Topology")"},
      {"GET", "/map/map.js", 200, js, "// The route map"},
      {"GET", "/map/map.css", 200, css, "/* The route map"},
      {"GET", "/map/leaflet.min.js.map", 404, "", R"({"error":404)"},
      {"GET", "/map/../tls.key", 404, "", R"({"error":404)"},
      {"GET", "/map?x=1", 400, "", R"({"error":400)"},
      {"POST", "/map?standalone=2", 400, "", R"({"error":400)"},
      {"GET", "/map/map.js?v=1", 400, "", R"({"error":400)"},
      {"POST", "/", 405, "",
       R"({"error":405,"error_message":"method not allowed: use GET or HEAD")"},
      {"PUT", "/map", 405, "",
       R"({"error":405,"error_message":"method not allowed: use GET, HEAD)"},
      {"POST", "/map/map.js", 405, "", R"({"error":405)"},
  };
  for (const Case& c : cases) {
    Reply reply = Ask(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.bodyStart)) << c.path << ": " << reply.body.substr(0, 80);
    if (c.status == 200) {
      EXPECT_EQ(reply.contentType, c.contentType) << c.path;
      std::string policy = Header(reply, "content-security-policy");
      // Checks just the start, which both forms of the page and the files have in common. The full
      // policies are compared in the tests of each form.
      EXPECT_TRUE(policy.starts_with("default-src 'none'")) << c.path << ": " << policy;
      EXPECT_EQ(Header(reply, "x-content-type-options"), "nosniff") << c.path;
    } else {
      // The table leaves the type empty for errors because they are all expected as JSON, whatever
      // type the path would have served.
      EXPECT_EQ(reply.contentType, "application/json") << c.path;
    }
  }
  EXPECT_EQ(Header(Ask("DELETE", "/map"), "allow"), "GET, HEAD, POST");
  // Everything else is the router's.
  for (std::string path : {"/ip/192.0.2.1", "/healthz", "/mapx", "/index.html", ""}) {
    // /mapx starts like /map without lying under it, so a bare prefix comparison would claim it
    // wrongly. The empty path has to be handed on as well.
    Request request{HttpVersion::kHttp11, "GET", path};
    EXPECT_FALSE(MapRoute(request, kData).has_value()) << path;
  }
  // A POST needs data in service, the page itself does not.
  Request post{HttpVersion::kHttp11, "POST", "/map"};
  EXPECT_EQ(MapRoute(post, RouteData{})->status, 503);
  Request get{HttpVersion::kHttp11, "GET", "/map"};
  EXPECT_EQ(MapRoute(get, RouteData{})->status, 200);
}

TEST_F(MapPageTest, ServedPageLoadsItsFilesFromTheServiceAndEmbedsTheRoute) {
  const std::string trace =
      "traceroute to x (192.0.2.9), 31 hops max, 52 byte packets\n"
      "1  : a.test. (192.0.2.1)  1.5ms Germany, Berlin, X  as1\n";
  Reply page = Ask("POST", "/map", trace);
  ASSERT_EQ(page.status, 200) << page.body;
  // This form loads its scripts by address, so its policy is a constant. The standalone form needs
  // one computed from its contents.
  EXPECT_EQ(Header(page, "content-security-policy"), kServedPolicy);
  for (std::string src :
       {"/map/leaflet.js", "/map/topojson-client.js", "/map/land.js", "/map/map.js"}) {
    EXPECT_NE(page.body.find("<script src=\"" + src + "\"></script>"), std::string::npos) << src;
  }
  EXPECT_NE(page.body.find("<form id=\"paste\" method=\"post\" action=\"/map\">"),
            std::string::npos);
  // What the service says of the trace, as RouteGeoJson gives it, with its
  // '<', '>' and '&' escaped.
  geotrace::Result<MapPage> expected =
      BuildMapPage(PageForm::kServed, RouteGeoJson(trace, kData), assets_);
  // The value is read next, so a failed build has to stop the test here.
  ASSERT_FALSE(expected.error) << expected.error.message();
  EXPECT_EQ(page.body, expected.value.html);
  // A form's field is the same trace.
  EXPECT_EQ(
      Ask("POST", "/map",
          "trace=" +
              std::string("traceroute+to+x+%28192.0.2.9%29%2C+31+hops+max%2C+52+byte+packets%0A1++%"
                          "3A+a.test.+%28192.0.2.1%29++1.5ms+Germany%2C+Berlin%2C+X++as1%0A"))
          .body,
      page.body);
}

TEST_F(MapPageTest, NothingInTheRouteCanEndItsElement) {
  // Handed to BuildMapPage as it is, not through RouteGeoJson, which escapes these characters
  // itself. The test thus shows that the page builder escapes on its own account.
  const std::string hostile =
      R"({"type":"FeatureCollection","features":[],"unrecognized_lines":["</script><img src=x onerror=alert(1)>","<!--","a&b"]})";
  for (PageForm form : {PageForm::kServed, PageForm::kStandalone}) {
    geotrace::Result<MapPage> page = BuildMapPage(form, hostile, assets_);
    ASSERT_FALSE(page.error) << page.error.message();
    const std::string& html = page.value.html;
    // The id belongs in the search: the standalone page has a second JSON block, land-data, with
    // the same type.
    std::size_t start = html.find(R"(<script type="application/json" id="route-data">)");
    ASSERT_NE(start, std::string::npos);
    // Cuts where an HTML parser would, at the first closing tag. Were the hostile text left raw,
    // the data would end inside it and the searches below would fail.
    std::size_t end = html.find("</script>", start);
    std::string data = html.substr(start, end - start);
    EXPECT_NE(data.find(R"(\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e)"),
              std::string::npos)
        << data;
    // Inside a script element, a comment opener followed by another script tag can keep the next
    // closing tag from ending the element, so '<' is escaped here too.
    EXPECT_NE(data.find(R"(\u003c!--)"), std::string::npos) << data;
    EXPECT_NE(data.find(R"(a\u0026b)"), std::string::npos) << data;
    EXPECT_EQ(html.find("<img"), std::string::npos);
  }
}

TEST_F(MapPageTest, StandalonePageInlinesEverythingUnderItsHashes) {
  geotrace::Result<MapPage> page = BuildMapPage(PageForm::kStandalone, "", assets_);
  ASSERT_FALSE(page.error) << page.error.message();
  const std::string& html = page.value.html;
  // With no src, href or form in it, the page has nothing to fetch and nowhere to post, so it
  // works as a lone file.
  EXPECT_EQ(html.find("src=\""), std::string::npos);
  EXPECT_EQ(html.find("href=\""), std::string::npos);
  EXPECT_EQ(html.find("<form"), std::string::npos);
  EXPECT_NE(html.find(R"(<script type="application/json" id="land-data">{"type":"Topology")"),
            std::string::npos);
  std::vector<std::string> scripts = Elements(html, "script");
  std::vector<std::string> styles = Elements(html, "style");
  // Leaflet, the TopoJSON reader and one script more. The third is not compared as text, but its
  // hash has to be in the policy below.
  ASSERT_EQ(scripts.size(), 3u);
  ASSERT_EQ(styles.size(), 2u);
  EXPECT_EQ(scripts[0], "var L = {};");
  EXPECT_EQ(scripts[1], "var topojson = {};");
  EXPECT_EQ(styles[0], ".leaflet-pane{position:absolute}");
  // Rebuilt from the page's own text, hashes in document order. A hash covers each byte between
  // the tags, so a newline added around an inlined file would change it and the browser would
  // refuse the script.
  std::string expected = "default-src 'none'; script-src";
  for (const std::string& s : scripts) expected += " " + Sha256Source(s);
  expected += "; style-src";
  for (const std::string& s : styles) expected += " " + Sha256Source(s);
  expected += "; img-src data:; base-uri 'none'; form-action 'none'";
  EXPECT_EQ(page.value.policy, expected);
  // A page opened from disk comes without response headers, so the same policy has to be in the
  // page itself.
  EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + expected + "\">"),
            std::string::npos);

  // A script that would end its element is refused, not inlined; a missing
  // file is named.
  WriteFile(dir_ / "map" / "topojson-client.min.js", "var s = '</SCRIPT>';");
  geotrace::Result<MapPage> refused = BuildMapPage(PageForm::kStandalone, "", assets_);
  // The file holds the closing tag in capitals: HTML ignores case in tag names, so the check must
  // as well.
  EXPECT_EQ(refused.error.message(),
            "topojson-client.min.js: cannot be inlined, it holds </script or <!--");
  fs::remove(dir_ / "map" / "land-110m.json");
  geotrace::Result<MapPage> missing = BuildMapPage(PageForm::kStandalone, "", assets_);
  // The TopoJSON reader still holds the refused text at this point, yet the missing land file is
  // what gets reported, so that one is met first.
  EXPECT_EQ(missing.error.message(),
            (dir_ / "map" / "land-110m.json").string() + ": No such file or directory");
  Reply answer = Ask("GET", "/map/land.json");
  EXPECT_EQ(answer.status, 404);
  EXPECT_NE(answer.body.find("map file not available: "), std::string::npos) << answer.body;
}

TEST_F(MapPageTest, AFileReplacedOnDiskIsServedAnew) {
  // Asks once before the change, so that a copy kept from this answer would show up as stale
  // content in the second one.
  EXPECT_EQ(Ask("GET", "/map/land.json").body, R"({"type":"Topology","objects":{}})");
  // As the data fetch does: a new file renamed into place.
  WriteFile(dir_ / "map" / "new.json", R"({"type":"Topology","objects":{"land":{}}})");
  // The rename puts the complete new file in place of the old one in a single step, so a reader
  // sees one or the other and no half-written mix.
  fs::rename(dir_ / "map" / "new.json", dir_ / "map" / "land-110m.json");
  EXPECT_EQ(Ask("GET", "/map/land.json").body, R"({"type":"Topology","objects":{"land":{}}})");
}

TEST_F(MapPageTest, TheMapFilesServeOnlyAsTheDataManifestListsThem) {
  // The fetch lists the land and the TopoJSON reader in its manifest; a file
  // changed in place (the page would run it) is refused, a listed one served.
  const std::string land = R"({"type":"Topology","objects":{}})";
  // Differs from what SetUp wrote to topojson-client.min.js, so the manifest's size and hash for
  // that name do not fit the file on disk.
  const std::string fetched = "var topojson = {fetched: 1};";
  // One line per file: hash, size and name, a single blank between them. The land's entry is
  // computed from the very text SetUp wrote, so it matches.
  WriteFile(dir_ / "map" / "MANIFEST.sha256",
            geodb::internal::Sha256Hex(land) + " " + std::to_string(land.size()) +
                " land-110m.json\n" + geodb::internal::Sha256Hex(fetched) + " " +
                std::to_string(fetched.size()) + " topojson-client.min.js\n");
  // SetUp's call ran before there was a manifest, so the folders are registered again now that it
  // exists.
  SetMapAssets(assets_);
  EXPECT_EQ(Ask("GET", "/map/land.js").status, 200);
  Reply changed = Ask("GET", "/map/topojson-client.js");
  EXPECT_EQ(changed.status, 404);
  EXPECT_NE(changed.body.find("topojson-client.min.js"), std::string::npos) << changed.body;
  // The standalone page inlines the same file, so the mismatch has to fail the build too.
  EXPECT_FALSE(BuildMapPage(PageForm::kStandalone, "", assets_).error.message().empty());
}

TEST(MapTraceTest, BodyIsTheTraceOrAFormsTraceField) {
  struct Case {
    std::string body, trace;
  };
  // A body is a form when it starts with "trace=", and the value ends at '&'. "tracer=x" lacks
  // that start and comes back whole. In "a%2Bb+c" the plus becomes a blank and %2B becomes a plus;
  // turning pluses to blanks after decoding would lose the real one.
  const Case cases[] = {
      {"1  : a (192.0.2.1)  1ms\n", "1  : a (192.0.2.1)  1ms\n"},
      {"", ""},
      {"trace=1++%3A+a%0A2++%3A+*", "1  : a\n2  : *"},
      {"trace=a%2Bb+c&other=x", "a+b c"},
      {"trace=50%25%zz%4", "50%%zz%4"},  // a malformed escape stays as it is
      {"tracer=x", "tracer=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceOfBody(c.body), c.trace) << c.body;
}

}  // namespace
}  // namespace geod
