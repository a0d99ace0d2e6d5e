#include "fetch/registry.h"

#include <utility>

#include "fetch/azure.h"
#include "fetch/gcs.h"
#include "fetch/graph.h"
#include "fetch/s3.h"
#include "fetch/sftp.h"
#include "fetch/smb.h"

namespace wendrel::fetch {

void registerCloudWriter(WriterRegistry& registry, std::string type, std::shared_ptr<cloudWriter> writer) {
  registry.insert_or_assign(std::move(type), std::move(writer));
}

void registerWriters(WriterRegistry& registry) {
  registerCloudWriter(registry, "azure", std::make_shared<azureWriter>());
  registerCloudWriter(registry, "gcs", std::make_shared<gcsWriter>());
  // One writer serves both drive kinds (and shares its token cache).
  auto graph = std::make_shared<graphWriter>();
  registerCloudWriter(registry, "sharepoint", graph);
  registerCloudWriter(registry, "onedrive", graph);
  registerCloudWriter(registry, "s3", std::make_shared<s3Writer>());
  registerCloudWriter(registry, "sftp", std::make_shared<sftpWriter>());
  registerCloudWriter(registry, "smb", std::make_shared<smbWriter>());
}

}  // namespace wendrel::fetch
