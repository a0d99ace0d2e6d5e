// AWS Signature Version 4: signs an HTTP request (Authorization header) or
// presigns a URL (X-Amz-* query parameters) with static credentials.
//
// One signer for every AWS caller. The rules followed:
//   - canonical URI: for every service but S3 the path as sent, with dot
//     segments and empty segments removed, is URI-encoded once more (so a
//     "%2F" in the sent path is signed as "%252F"); for S3 the path is
//     signed exactly as sent and never normalised;
//   - canonical query: every parameter decoded and re-encoded with AWS's
//     rule (unreserved characters kept, everything else %XX, a space as %20),
//     sorted by name and then value; the request's URL is rewritten to that
//     query, so the bytes sent are the bytes signed;
//   - canonical headers: "host" (without a default port) and every header of
//     the request but Authorization, User-Agent, Expect and X-Amzn-Trace-Id,
//     names lower-cased, values trimmed with inner runs of blanks collapsed,
//     repeated headers joined with ",";
//   - S3 signs an x-amz-content-sha256 header on every request; presigned S3
//     URLs carry the payload hash UNSIGNED-PAYLOAD.
// Credentials never appear in an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace wendrel::cloud {

// Static AWS credentials; the session token is optional.
struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

struct SigV4Options {
  // The signing name of the service ("firehose", "logs", "kinesis", "sqs", "s3").
  std::string service;
  std::string region;
  // S3's rules (see the file comment). Set for the service "s3".
  bool s3 = false;
  // The signing time; the clock's time when left at the epoch.
  std::chrono::system_clock::time_point time{};
};

// Signs `req` in place: rewrites its query to the canonical one, sets
// X-Amz-Date, X-Amz-Security-Token (with a session token),
// x-amz-content-sha256 (S3) and Authorization. Fails on a URL that is not
// absolute http(s) or a query with a bad percent escape.
base::Error SignRequest(httpclient::Request& req, const AWSCredentials& creds, const SigV4Options& opts);

// A presigned URL for `method` on `url` that is valid for `expires`
// (1 s to 7 days, X-Amz-Expires) from the signing time. Only "host" is
// signed.
base::Result<std::string> PresignURL(std::string_view method, std::string_view url, const AWSCredentials& creds,
                                     const SigV4Options& opts, std::chrono::seconds expires);

// The SHA-256 of the empty payload, in hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace wendrel::cloud
