#include "cmd/main/geo/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace geotrace {
namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

// Casts the loader's untyped address to the entry point's own type.
template <typename Fn>
bool Bind(void* library, const char* symbol, Fn& slot, std::string& error) {
  dlerror();
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : std::string("no symbol ") + symbol;
    return false;
  }
  slot = reinterpret_cast<Fn>(address);
  return true;
}

void LoadInto(const std::string& fileName, Loaded& loaded) {
  // Kept for the life of the process: libcurl's state and threads may live
  // until exit, so the library is never closed.
  void* library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    loaded.error = why != nullptr ? why : "cannot load " + fileName;
    return;
  }
  CurlApi& a = loaded.api;
  bool ok = true;
  // Stops at the first missing entry point, whose error is kept.
  auto bind = [&](const char* symbol, auto& slot) {
    ok = ok && Bind(library, symbol, slot, loaded.error);
  };
  bind("curl_global_init", a.global_init);
  bind("curl_version_info", a.version_info);
  bind("curl_easy_init", a.easy_init);
  bind("curl_easy_cleanup", a.easy_cleanup);
  bind("curl_easy_setopt", a.easy_setopt);
  bind("curl_easy_getinfo", a.easy_getinfo);
  bind("curl_easy_strerror", a.easy_strerror);
  bind("curl_multi_init", a.multi_init);
  bind("curl_multi_cleanup", a.multi_cleanup);
  bind("curl_multi_setopt", a.multi_setopt);
  bind("curl_multi_add_handle", a.multi_add_handle);
  bind("curl_multi_remove_handle", a.multi_remove_handle);
  bind("curl_multi_perform", a.multi_perform);
  bind("curl_multi_poll", a.multi_poll);
  bind("curl_multi_info_read", a.multi_info_read);
  bind("curl_multi_strerror", a.multi_strerror);
  bind("curl_slist_append", a.slist_append);
  bind("curl_slist_free_all", a.slist_free_all);
  bind("curl_url", a.url);
  bind("curl_url_cleanup", a.url_cleanup);
  bind("curl_url_set", a.url_set);
  bind("curl_url_get", a.url_get);
  bind("curl_url_strerror", a.url_strerror);
  bind("curl_free", a.free);
  loaded.ok = ok;
}

}  // namespace

Result<const CurlApi*> LoadCurl(const std::string& fileName) {
  static std::mutex mutex;
  // Nodes of a map stay put, so the tables handed out stay valid.
  static std::map<std::string, Loaded> loadedByName;
  std::lock_guard lock(mutex);
  auto [entry, fresh] = loadedByName.try_emplace(fileName);
  if (fresh) LoadInto(fileName, entry->second);
  const Loaded& loaded = entry->second;
  if (!loaded.ok) return {nullptr, Error(loaded.error)};
  return {&loaded.api, Error()};
}

}  // namespace geotrace
