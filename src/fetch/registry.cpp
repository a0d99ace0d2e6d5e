#include "fetch/registry.h"

#include <utility>

#include "fetch/sftp.h"
#include "fetch/smb.h"

namespace wendrel::fetch {

void registerCloudWriter(WriterRegistry& registry, std::string type, std::shared_ptr<cloudWriter> writer) {
  registry.insert_or_assign(std::move(type), std::move(writer));
}

void registerWriters(WriterRegistry& registry) {
  registerCloudWriter(registry, "sftp", std::make_shared<sftpWriter>());
  registerCloudWriter(registry, "smb", std::make_shared<smbWriter>());
}

}  // namespace wendrel::fetch
