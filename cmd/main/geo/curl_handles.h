#pragma once

// Move-only owners of libcurl handles. A handle exists only once libcurl has
// been loaded, so the deleters reach it through the loaded table.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/main/geo/curl_library.h"

namespace geotrace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { LoadCurl()->easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { LoadCurl()->slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { LoadCurl()->multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

/// Builds a header list; empty on allocation failure. libcurl must be loaded.
inline CurlSlist MakeCurlSlist(const std::vector<std::string>& lines) {
  const CurlApi* curl = LoadCurl();
  curl_slist* head = nullptr;
  for (const auto& line : lines) {
    curl_slist* grown = curl->slist_append(head, line.c_str());
    if (grown == nullptr) {
      curl->slist_free_all(head);
      return CurlSlist();
    }
    head = grown;
  }
  return CurlSlist(head);
}

}  // namespace geotrace
