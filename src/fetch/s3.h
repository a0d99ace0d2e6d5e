// The storage writer for Amazon S3 and S3-compatible object stores: one
// signed request per call (SigV4 with S3's rules), through the egress
// guard's transport unless the options give another.
//
// Addressing: with an "endpoint" setting, path-style below that endpoint;
// otherwise the region's AWS endpoint, virtual-hosted for bucket names that
// are one DNS label and path-style for the others (as the SDKs fall back).
#pragma once

#include <memory>

#include "cloud/retry.h"
#include "fetch/writer.h"
#include "httpclient/httpclient.h"

namespace wendrel::fetch {

struct S3Options {
  // The transport; netguard::GuardedTransport() when null.
  std::shared_ptr<const httpclient::Transport> transport;
  cloud::RetryOptions retry;
};

class s3Writer : public cloudWriter {
 public:
  explicit s3Writer(S3Options opts = {});

  // A presigned GET of the object, valid for 300 s; no stream.
  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  // ListObjectsV2 below objectKey(dest, sub) + "/", every page.
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  // HeadBucket; its error as it is.
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  // PutObject; gives "s3://<bucket>/<key>".
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;

 private:
  S3Options opts_;
};

// Whether S3 may address `bucket` as a host name label (virtual-hosted
// style): 3 to 63 lower-case letters, digits and hyphens, beginning and
// ending with a letter or digit.
bool IsVirtualHostableBucket(std::string_view bucket);

}  // namespace wendrel::fetch
