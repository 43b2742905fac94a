/*
 * Ties libcurl's easy handles and string lists to unique_ptr, so that each is released by its
 * matching libcurl call.
 */
#pragma once

// Move-only owners of libcurl handles.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace geotrace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

/// Builds a header list; empty on allocation failure.
inline CurlSlist MakeCurlSlist(const std::vector<std::string>& lines) {
  curl_slist* head = nullptr;
  for (const auto& line : lines) {
    // On failure curl_slist_append returns null and leaves the old list intact, so head is kept
    // until the result is known and can still be freed.
    curl_slist* grown = curl_slist_append(head, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(head);
      return CurlSlist();
    }
    head = grown;
  }
  return CurlSlist(head);
}

}  // namespace geotrace
