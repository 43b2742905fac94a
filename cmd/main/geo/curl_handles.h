/*
 * Ties libcurl objects to unique_ptrs, so that leaving a scope by any path releases them through
 * the loaded library. A deleter keeps a bare pointer to the entry-point table, so that table must
 * outlive the handle. MakeCurlSlist puts a whole list under this ownership or returns a null one.
 */
#pragma once

// Move-only owners of libcurl handles. Each deleter holds the loaded entry
// points that made its handle.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/main/geo/curl_library.h"

namespace geotrace {

struct CurlEasyDeleter {
  const CurlApi* curl = nullptr;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  const CurlApi* curl = nullptr;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlMultiDeleter {
  const CurlApi* curl = nullptr;
  void operator()(CURLM* handle) const { curl->multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlUrlDeleter {
  const CurlApi* curl = nullptr;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  const CurlApi* curl = nullptr;
  void operator()(char* text) const { curl->free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

/// Builds a header list; empty on allocation failure.
inline CurlSlist MakeCurlSlist(const CurlApi& curl, const std::vector<std::string>& lines) {
  curl_slist* head = nullptr;
  for (const auto& line : lines) {
    curl_slist* grown = curl.slist_append(head, line.c_str());
    // A failed append leaves the old list intact and still ours, so it is freed here. An empty
    // `lines` also ends in a null list, which a caller cannot tell from this failure.
    if (grown == nullptr) {
      curl.slist_free_all(head);
      return CurlSlist(nullptr, CurlSlistDeleter{&curl});
    }
    head = grown;
  }
  return CurlSlist(head, CurlSlistDeleter{&curl});
}

}  // namespace geotrace
