/*
 * Answers requests for the route map, either with one of its files or with an HTML page made by
 * filling the comment placeholders of a built-in template. MapRoute sorts a request by path,
 * method and query, then hands it to AssetFile or to Page, which calls BuildMapPage. Files on disk
 * are read through one process-wide AssetFiles, whose mutex guards the directories and the cached
 * contents. For the standalone page those contents go on to StandaloneParts, which reuses its last
 * result while it is given the same content pointers. SetMapAssets has to run first, since until
 * then the default directories apply and there is no land.
 */
#include "cmd/geod/map_page.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "cmd/geod/fd.h"
#include "cmd/geod/route_map.h"
#include "geodb/database.h"
#include "geodb/manifest.h"

namespace geod {

namespace map_files {
// A const at namespace scope has internal linkage by default; extern lets these four name
// definitions in another translation unit.
extern const std::string_view html;
extern const std::string_view paste;
extern const std::string_view script;
extern const std::string_view style;
}  // namespace map_files

namespace {

// Larger than any of the map's files (Leaflet's script is 141 KB, the land
// 55 KB): a file past it is not what the page expects.
constexpr off_t kMaxAssetBytes = 1024 * 1024;

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";
constexpr std::string_view kStyleType = "text/css; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kLandScriptHead = "window.geotraceLand = ";

/// One file as last read, read again once its size, time or inode changes
/// (a data fetch renames new files into place).
struct CachedFile {
  // Taken from the open descriptor before the content was read, so a write that lands during the
  // read shows up as a difference at the next request.
  struct stat seen {};
  // Shared, so a reply being built keeps its text alive while another thread replaces the entry.
  // StandaloneParts also relies on an unchanged file yielding the same pointer.
  std::shared_ptr<const std::string> content;
};

// The lock covers the map lookups and the settings but not the disk reads. Two threads that miss
// on the same file both read it, and the later one's entry stays; each returns the content it read
// itself.
class AssetFiles {
 public:
  void Set(MapAssets assets) {
    std::lock_guard lock(mutex_);
    assets_ = std::move(assets);
    cache_.clear();
  }

  // Returns a copy, so the caller can build paths from it without holding the lock.
  MapAssets assets() {
    std::lock_guard lock(mutex_);
    return assets_;
  }

  /// The file's content, or why it cannot be had.
  geotrace::Result<std::shared_ptr<const std::string>> Read(const std::string& path) {
    // The file is opened first and examined through its descriptor, so the checks and the read
    // concern the same inode even if a rename puts a new file at the path in between.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Failure(path, std::strerror(errno));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return Failure(path, std::strerror(errno));
    if (!S_ISREG(now.st_mode)) return Failure(path, "not a regular file");
    // Checked before the buffer is allocated, so an unexpectedly huge file costs no memory. A file
    // of exactly 1 MiB still passes.
    if (now.st_size > kMaxAssetBytes) return Failure(path, "larger than 1 MiB");
    {
      // The inner scope releases the lock before the read below, so a slow disk does not hold up
      // requests that the cache can answer.
      std::lock_guard lock(mutex_);
      auto found = cache_.find(path);
      if (found != cache_.end() && Same(found->second.seen, now))
        return {found->second.content, {}};
    }
    auto content = std::make_shared<std::string>(static_cast<std::size_t>(now.st_size), '\0');
    // read may return less than asked for, so the loop continues from where the last call ended.
    // An empty file skips it and yields an empty string.
    std::size_t done = 0;
    while (done < content->size()) {
      ssize_t n = ::read(fd.get(), content->data() + done, content->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure(path, std::strerror(errno));
      // The file was cut short after fstat. Going on would leave zero bytes at the end of the
      // content.
      if (n == 0) return Failure(path, "shorter than its size");
      done += static_cast<std::size_t>(n);
    }
    // The land and the TopoJSON reader come with the fetched data, and the
    // page runs them: only as the fetch vouched for them.
    if (auto error = geodb::internal::CheckAgainstManifest(path, *content)) {
      // Returns before the cache is touched, so a rejected file is read and checked again at the
      // next request, while a cached one has already passed.
      return {nullptr, error};
    }
    std::lock_guard lock(mutex_);
    cache_[path] = CachedFile{now, content};
    return {content, {}};
  }

 private:
  // A file renamed into place differs by inode, one rewritten in place by size or modification
  // time. Nanoseconds are compared too, so that two writes within one second can be told apart.
  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }

  // The value is null in every failure, so callers must test the error before they dereference it.
  static geotrace::Result<std::shared_ptr<const std::string>> Failure(const std::string& path,
                                                                      std::string_view why) {
    return {nullptr, geotrace::Error(path + ": " + std::string(why))};
  }

  std::mutex mutex_;
  MapAssets assets_;
  // Keyed by full path. The paths are built from fixed file names, never from a request's text, so
  // one setting of the directories adds at most four entries.
  std::map<std::string, CachedFile> cache_;
};

// A local static is built on first use, and the language makes that safe when several threads
// arrive at once.
AssetFiles& Assets() {
  static AssetFiles files;
  return files;
}

std::string LeafletScript(const MapAssets& a) { return a.leafletDir + "/leaflet.min.js"; }
std::string LeafletStyle(const MapAssets& a) { return a.leafletDir + "/leaflet.css"; }
std::string LandFile(const MapAssets& a) { return a.mapDir + "/" + std::string(kLandFile); }
std::string TopojsonFile(const MapAssets& a) { return a.mapDir + "/" + std::string(kTopojsonFile); }

// JSON inside <script type="application/json">: '<', '>' and '&' occur in
// valid JSON only inside strings, where their \u escapes mean the same, so
// nothing in the data can end the element or open a comment.
std::string EscapeJsonForScript(std::string_view json) {
  std::string out;
  // Each escape turns one byte into six, so 1600 bytes of input reserve 1700 and leave room for 20
  // escapes. More than that only costs a reallocation.
  out.reserve(json.size() + json.size() / 16);
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The needle must be in lower case and begin with '<', because other positions in the text are
// skipped. Only ASCII letters are folded: "</SCRIPT" matches "</script".
bool ContainsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  if (text.size() < lowerNeedle.size()) return false;
  for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    if (text[i] != '<') continue;
    std::size_t k = 0;
    while (k < lowerNeedle.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowerNeedle[k]) break;
      ++k;
    }
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

// Whether a script or style can stand inside its element as it is: nothing
// in it may close the element or start an HTML comment there.
bool Inlinable(std::string_view text, std::string_view element) {
  // Sought without the '>', because a browser also ends the element at "</script " or "</script/".
  // That makes the test strict: "</scripts" is refused as well.
  std::string closing = "</" + std::string(element);
  return !ContainsIgnoringCase(text, closing) && !ContainsIgnoringCase(text, "<!--") &&
         !ContainsIgnoringCase(text, "<script");
}

// Gives the source expression by which a Content-Security-Policy admits one inline element. The
// 32-byte digest becomes 44 base64 characters; EVP_EncodeBlock also writes a terminating zero,
// which its return value leaves out but the buffer must hold.
std::string Sha256Source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" +
         std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written)) + "'";
}

// Replaces the first occurrence and leaves the text alone when there is none. A later call
// searches the values inserted earlier too, so those must not contain a placeholder.
void ReplaceOnce(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

struct Inlined {
  std::string elements;
  // Each hash is preceded by a space, so the string can follow "script-src" or "style-src"
  // directly.
  std::string hashes;
};

// Adds one element and its hash, or returns an error and leaves `into` as it was.
geotrace::Error InlineInto(Inlined& into, std::string_view element, std::string_view text,
                           std::string_view name) {
  if (!Inlinable(text, element)) {
    return geotrace::Error(std::string(name) + ": cannot be inlined, it holds </" +
                           std::string(element) + " or <!--");
  }
  into.elements += "<" + std::string(element) + ">";
  // Nothing may be added between the tags, not even a newline: the browser hashes exactly what
  // stands there, and the hash below covers `text` alone.
  into.elements += text;
  into.elements += "</" + std::string(element) + ">\n";
  into.hashes += " " + Sha256Source(text);
  return {};
}

/// What a standalone page inlines, built once for each version of the files
/// it is made of (hashing and escaping some 220 KB took most of a
/// standalone answer's time).
struct Inlinings {
  std::string styles, scripts, land, policy;
};

using FileContent = std::shared_ptr<const std::string>;

geotrace::Result<std::shared_ptr<const Inlinings>> StandaloneParts(
    const std::array<FileContent, 4>& files) {
  static std::mutex mutex;
  // Holding these pointers keeps the old contents alive, so a new file's content cannot get the
  // address of an old one and be mistaken for it.
  static std::array<FileContent, 4> madeFrom;
  static std::shared_ptr<const Inlinings> made;
  {
    std::lock_guard lock(mutex);
    // The arrays are compared by pointer, not by text, which is cheap and works because AssetFiles
    // returns the same pointer until a file changes.
    if (made && madeFrom == files) return {made, {}};
  }
  const auto& [leafletStyle, leafletScript, topojson, land] = files;
  Inlined styles;
  Inlined scripts;
  // All five calls run in the order listed before the loop looks at the first result. That order
  // becomes the order of the elements, with map.js after the scripts loaded before it. The first
  // error is returned and nothing is remembered.
  for (const geotrace::Error& error :
       {InlineInto(styles, "style", *leafletStyle, "leaflet.css"),
        InlineInto(styles, "style", map_files::style, "map.css"),
        InlineInto(scripts, "script", *leafletScript, "leaflet.min.js"),
        InlineInto(scripts, "script", *topojson, std::string(kTopojsonFile)),
        InlineInto(scripts, "script", map_files::script, "map.js")}) {
    if (error) return {nullptr, error};
  }
  auto parts = std::make_shared<Inlinings>();
  parts->styles = std::move(styles.elements);
  parts->scripts = std::move(scripts.elements);
  // A script element of type application/json is data that the browser does not run, so it needs
  // no hash in the policy.
  parts->land = "<script type=\"application/json\" id=\"land-data\">" + EscapeJsonForScript(*land) +
                "</script>";
  parts->policy = "default-src 'none'; script-src" + scripts.hashes + "; style-src" +
                  styles.hashes + "; img-src data:; base-uri 'none'; form-action 'none'";
  // Building happened without the lock, so threads that miss together each build their own parts
  // and the last one is remembered.
  std::lock_guard lock(mutex);
  madeFrom = files;
  made = parts;
  return {parts, {}};
}

// Decodes one form value in a single pass: "a%20b+c" gives "a b c", and "%2541" gives "%41", not
// "A". A '%' without two hex digits after it is kept, so "100%" stays as it is.
std::string FormDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Inside this namespace the name hides geotrace::Error, which is why that type is written out in
// full here.
Reply Error(int status, std::string_view message) {
  return {status, geodb::ErrorJson(status, message)};
}

// With nosniff a browser holds to the declared type, so scripts and styles need the right
// contentType set before they come here.
Reply WithPolicy(Reply reply, std::string policy) {
  reply.headers.emplace_back("content-security-policy", std::move(policy));
  reply.headers.emplace_back("x-content-type-options", "nosniff");
  reply.headers.emplace_back("referrer-policy", "no-referrer");
  return reply;
}

Reply Page(PageForm form, std::string_view geojson) {
  geotrace::Result<MapPage> page = BuildMapPage(form, geojson, Assets().assets());
  if (page.error) return Error(500, "the map page cannot be built: " + page.error.message());
  Reply reply{200, std::move(page.value.html)};
  reply.contentType = std::string(kHtmlType);
  // The page may hold a posted trace, so caches are told not to keep it.
  reply.headers.emplace_back("cache-control", "no-store");
  if (form == PageForm::kStandalone) {
    // A file to keep: named as one, and its own policy travels inside it.
    reply.headers.emplace_back("content-disposition", "attachment; filename=\"route-map.html\"");
  }
  return WithPolicy(std::move(reply), page.value.policy);
}

Reply FileAnswer(std::string_view content, std::string_view type) {
  Reply reply{200, std::string(content)};
  reply.contentType = std::string(type);
  reply.headers.emplace_back("cache-control", "max-age=3600");
  return WithPolicy(std::move(reply), std::string(kServedPolicy));
}

// Maps a fixed set of names to files; the name itself is never joined to a path, so "../x" simply
// matches nothing. An unknown name gives nullopt, a known file that cannot be had gives a 404 with
// the reason.
std::optional<Reply> AssetFile(std::string_view name) {
  if (name == "map.js") return FileAnswer(map_files::script, kScriptType);
  if (name == "map.css") return FileAnswer(map_files::style, kStyleType);
  MapAssets assets = Assets().assets();
  std::string path;
  std::string_view type;
  if (name == "leaflet.js") {
    path = LeafletScript(assets);
    type = kScriptType;
  } else if (name == "leaflet.css") {
    path = LeafletStyle(assets);
    type = kStyleType;
  } else if (name == "land.json" || name == "land.js" || name == "topojson-client.js") {
    // Without this test the path would become "/land-110m.json", in the root directory.
    if (assets.mapDir.empty())
      return Error(404, "no map data: the service was given no map directory");
    path = name == "topojson-client.js" ? TopojsonFile(assets) : LandFile(assets);
    type = name == "land.json" ? kJsonType : kScriptType;
  } else {
    return std::nullopt;
  }
  auto file = Assets().Read(path);
  if (file.error) return Error(404, "map file not available: " + file.error.message());
  if (name == "land.js") {
    // The land as a script the page loads with its others, so that the map
    // is drawn as the page loads rather than after one more round trip. The
    // file is JSON, which is a script expression as it stands.
    return FileAnswer(std::string(kLandScriptHead) + *file.value + ";\n", type);
  }
  return FileAnswer(*file.value, type);
}

constexpr std::string_view kAssetPrefix = "/map/";

}  // namespace

void SetMapAssets(MapAssets assets) { Assets().Set(std::move(assets)); }

geotrace::Result<MapPage> BuildMapPage(PageForm form, std::string_view geojson,
                                       const MapAssets& assets) {
  std::string html(map_files::html);
  MapPage page;
  if (form == PageForm::kServed) {
    ReplaceOnce(html, "<!--@policy@-->", "");
    ReplaceOnce(html, "<!--@styles@-->",
                "<link rel=\"stylesheet\" href=\"/map/leaflet.css\">\n"
                "<link rel=\"stylesheet\" href=\"/map/map.css\">");
    ReplaceOnce(html, "<!--@paste@-->", map_files::paste);
    ReplaceOnce(html, "<!--@land@-->", "");
    // Scripts without async or defer run in the order written, so whatever the first three define
    // is there when map.js runs.
    ReplaceOnce(html, "<!--@scripts@-->",
                "<script src=\"/map/leaflet.js\"></script>\n"
                "<script src=\"/map/topojson-client.js\"></script>\n"
                "<script src=\"/map/land.js\"></script>\n"
                "<script src=\"/map/map.js\"></script>");
    page.policy = std::string(kServedPolicy);
  } else {
    // Everything the page needs, inside it: it opens from disk with no
    // network, and its policy allows exactly the inlined scripts and styles.
    auto leafletStyle = Assets().Read(LeafletStyle(assets));
    if (leafletStyle.error) return {{}, leafletStyle.error};
    auto leafletScript = Assets().Read(LeafletScript(assets));
    if (leafletScript.error) return {{}, leafletScript.error};
    if (assets.mapDir.empty()) return {{}, geotrace::Error("no map directory: no land to inline")};
    auto topojson = Assets().Read(TopojsonFile(assets));
    if (topojson.error) return {{}, topojson.error};
    auto land = Assets().Read(LandFile(assets));
    if (land.error) return {{}, land.error};
    auto parts =
        StandaloneParts({leafletStyle.value, leafletScript.value, topojson.value, land.value});
    if (parts.error) return {{}, parts.error};
    page.policy = parts.value->policy;
    // The policy contains single quotes but no double quotes, so it can stand in this attribute
    // unescaped.
    ReplaceOnce(html, "<!--@policy@-->",
                "<meta http-equiv=\"Content-Security-Policy\" content=\"" + page.policy + "\">");
    ReplaceOnce(html, "<!--@styles@-->", parts.value->styles);
    ReplaceOnce(html, "<!--@paste@-->", "");
    ReplaceOnce(html, "<!--@land@-->", parts.value->land);
    ReplaceOnce(html, "<!--@scripts@-->", parts.value->scripts);
  }
  // The route goes in last, so its text is never searched for placeholders. In the standalone form
  // the parts before it cannot hold one either: InlineInto refuses "<!--" and the land has its '<'
  // escaped.
  ReplaceOnce(html, "<!--@route@-->", EscapeJsonForScript(geojson));
  page.html = std::move(html);
  return {std::move(page), {}};
}

// The body "trace=1+2%0A3&x=y" gives "1 2", a newline and "3". The field counts only at the very
// start; a body such as "x=y&trace=1" is taken whole as a trace.
std::string TraceOfBody(std::string_view body) {
  constexpr std::string_view kField = "trace=";
  if (!body.starts_with(kField)) return std::string(body);
  std::string_view value = body.substr(kField.size());
  value = value.substr(0, value.find('&'));
  return FormDecode(value);
}

// Returning nullopt leaves the path to the caller; once a path belongs to the map, every outcome
// is a reply, errors included.
std::optional<Reply> MapRoute(const Request& request, const RouteData& data) {
  std::string_view path = request.path;
  std::string_view resource = path.substr(0, path.find('?'));
  bool page = resource == "/" || resource == "/map";
  if (!page && !resource.starts_with(kAssetPrefix)) return std::nullopt;
  // Keeps the question mark, so "/map?" has the non-empty query "?" and is refused.
  std::string_view query = path.substr(resource.size());
  bool get = request.method == "GET" || request.method == "HEAD";
  if (!page) {
    if (!get) return Error(405, "method not allowed: use GET or HEAD");
    if (!query.empty()) return Error(400, "a query is not accepted");
    std::optional<Reply> file = AssetFile(resource.substr(kAssetPrefix.size()));
    if (!file) return Error(404, "not found: no such file of the map");
    return file;
  }
  if (get) {
    if (!query.empty()) return Error(400, "a query is not accepted");
    return Page(PageForm::kServed, "");
  }
  if (request.method != "POST" || resource != "/map") {
    Reply refused = Error(405, resource == "/map" ? "method not allowed: use GET, HEAD or POST"
                                                  : "method not allowed: use GET or HEAD");
    if (resource == "/map") refused.headers.emplace_back("allow", "GET, HEAD, POST");
    return refused;
  }
  PageForm form = PageForm::kServed;
  if (query == "?standalone=1") {
    form = PageForm::kStandalone;
  } else if (!query.empty()) {
    return Error(400, "the only query of POST /map is ?standalone=1");
  }
  // Only drawing a trace needs the data. The empty page and the files above are answered without
  // it.
  if (data.lookup == nullptr) return Error(503, kNoDataMessage);
  return Page(form, RouteGeoJson(TraceOfBody(request.body), data));
}

}  // namespace geod
