// Owners of libcurl handles: one std::unique_ptr type with a deleter for
// each kind of handle, so every handle this package makes has exactly one
// owner and is released on every path.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace wendrel::httpclient::detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using URLPtr = std::unique_ptr<CURLU, URLDeleter>;

}  // namespace wendrel::httpclient::detail
