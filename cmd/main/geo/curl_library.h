#pragma once

// libcurl reached through a table of entry points filled at run time, so that
// the program does not pay for loading libcurl's tree of shared objects
// before main: only the process that looks something up loads it.

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace geotrace {

/// The libcurl entry points the geolocation client uses. The option and
/// info setters stay variadic, as libcurl defines them.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

/// Loads the library that `fileName` names ("libcurl.so.4" for the
/// program) and returns its entry points, which stay valid for the life of
/// the process, or the loader's own words on failure. Each name is loaded
/// once; thread-safe.
Result<const CurlApi*> LoadCurl(const std::string& fileName);

}  // namespace geotrace
