// The registry that maps a destination type to its storage writer, and the
// registrations made at start-up.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fetch/writer.h"

namespace wendrel::fetch {

// Destination type to writer. Filled at start-up, read-only afterwards; two
// types may share one writer.
using WriterRegistry = std::map<std::string, std::shared_ptr<cloudWriter>>;

// Stores `writer` under `type`; a later registration under the same type
// replaces the earlier one.
void registerCloudWriter(WriterRegistry& registry, std::string type, std::shared_ptr<cloudWriter> writer);

// The start-up registrations, in their order: "azure", "gcs", "sharepoint"
// and "onedrive" (one writer), "s3", "sftp", "smb".
void registerWriters(WriterRegistry& registry);

}  // namespace wendrel::fetch
