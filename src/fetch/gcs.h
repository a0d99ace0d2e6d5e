// The storage writer for one Google Cloud Storage bucket over the JSON API,
// with the destination's service-account key (its tokens exchanged through
// the egress guard's transport) or, on a self-hosted runner only, the host's
// own Google credentials. Downloads are V2 signed URLs valid five minutes.
#pragma once

#include <memory>

#include "cloud/retry.h"
#include "fetch/gcs_hostcreds.h"
#include "fetch/writer.h"
#include "httpclient/httpclient.h"

namespace wendrel::fetch {

struct GCSOptions {
  // The transport of the storage requests and of a destination key's token
  // exchange; netguard::GuardedTransport() when null.
  std::shared_ptr<const httpclient::Transport> transport;
  cloud::RetryOptions retry;
  // Where the host's own credentials come from (self-hosted runners only).
  GoogleHostOptions host;
};

// The service's refusal of a request, recognisable with base::As.
struct GCSResponseError {
  int status = 0;
  std::string reason;  // the first error's "reason" ("notFound")
};

class gcsWriter : public cloudWriter {
 public:
  explicit gcsWriter(GCSOptions opts = {});

  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  // Reads the bucket's attributes.
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  // A media upload; gives "gs://<bucket>/<key>".
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;

 private:
  GCSOptions opts_;
};

}  // namespace wendrel::fetch
