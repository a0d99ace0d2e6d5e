// The storage writer for one drive of Microsoft 365 through Microsoft Graph
// v1.0: a SharePoint document library ("sharepoint") or a user's OneDrive
// ("onedrive"). Tokens come from Microsoft Entra ID; the token and the
// drive's ID are cached per destination settings for five minutes. Small
// files go up in one request, large ones through an upload session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "cloud/entra.h"
#include "fetch/writer.h"
#include "httpclient/httpclient.h"

namespace wendrel::fetch {

struct GraphOptions {
  // The Graph host (scheme and authority, no path); the v1.0 root lies below it.
  std::string host = "https://graph.microsoft.com";
  // The transport of every Graph request; netguard::GuardedTransport() when null.
  std::shared_ptr<const httpclient::Transport> transport;
  // Where the Entra token requests go.
  cloud::EntraOptions entra;
  // The clock the token and drive cache is read against; base::Clock::now
  // when empty (tests set it to step over the five minutes).
  std::function<base::TimePoint()> now;
};

// A Graph answer outside 2xx, recognisable with base::As.
struct graphStatusError {
  int64_t status = 0;
};

// One cached connection of a destination.
struct graphCacheEntry {
  std::string token;
  std::string driveID;
  base::TimePoint expires;
};

// The cache key of a destination: its type, the settings that choose the
// identity (the auth method included, an empty one read as
// "serviceprincipal") and the drive, and a digest prefix of the secret
// (never the secret).
std::string graphCacheKey(const Destination& dest);

class graphWriter : public cloudWriter {
 public:
  explicit graphWriter(GraphOptions opts = {});

  // The item's own download link.
  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  // Reads the item at the prefix (the drive's root without one).
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  // Gives "<type>://<drive id>/<key>".
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;

  // How many connections the cache holds; stale ones are dropped whenever a
  // new one is stored.
  size_t cachedConnections();

 private:
  struct connection {
    std::string token, driveID;
  };
  base::Result<connection> connect(const base::Context& ctx, const Destination& dest);
  base::TimePoint now() const;

  GraphOptions opts_;
  std::mutex mu_;
  std::map<std::string, graphCacheEntry> cache_;
};

}  // namespace wendrel::fetch
