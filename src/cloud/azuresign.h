// Azure Storage signatures: Shared Key authorisation of a Blob service
// request and blob service SAS tokens, both per Azure's published
// string-to-sign rules, with the storage account key.
//
//   auto cred = cloud::NewAzureSharedKey("acct", base64Key);
//   cloud::SignSharedKey(req, *cred);                 // x-ms-date, x-ms-version, Authorization
//   auto sas = cloud::SignBlobSAS(*cred, {.container = "c", .blob = "a/b.csv", .permissions = "r", ...});
//
// The key never appears in an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace wendrel::cloud {

// The service version sent with signed requests and written into SAS tokens.
inline constexpr std::string_view kAzureStorageVersion = "2021-12-02";

// A storage account name and its decoded key.
struct AzureSharedKey {
  std::string account;
  std::string key;  // raw bytes
};

// Decodes the account key (standard base64). The error never quotes it.
base::Result<AzureSharedKey> NewAzureSharedKey(std::string_view account, std::string_view base64_key);

// Signs `req` with Shared Key: sets x-ms-date (the signing time, RFC 1123),
// x-ms-version (kAzureStorageVersion unless the request has one) and
// Authorization "SharedKey <account>:<signature>". The string to sign holds
// the verb, the standard headers (Content-Length empty when zero), the
// x-ms-* headers sorted, and the canonical resource "/<account><path as
// sent>" followed by each query parameter, lower-cased name ":" decoded
// values (sorted, comma-joined), names sorted.
base::Error SignSharedKey(httpclient::Request& req, const AzureSharedKey& cred,
                          std::chrono::system_clock::time_point now = {});

struct BlobSASOptions {
  std::string container;
  std::string blob;          // the blob's name, unescaped
  std::string permissions;   // "r", "rw", ...
  std::chrono::system_clock::time_point start{};   // omitted when at the epoch
  std::chrono::system_clock::time_point expiry{};
  std::string protocol = "https";                  // "https" or "https,http"; may be empty
  std::string version = std::string(kAzureStorageVersion);
};

// A blob service SAS (signed resource "b") as an encoded query string
// without a leading '?': sv, spr, st, se, sr, sp, sig.
base::Result<std::string> SignBlobSAS(const AzureSharedKey& cred, const BlobSASOptions& opts);

}  // namespace wendrel::cloud
