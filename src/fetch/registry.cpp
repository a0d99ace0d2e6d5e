/*
 * Puts a writer into the caller's map, moving both the type name and the shared pointer in.
 */
#include "fetch/registry.h"

#include <utility>

namespace wendrel::fetch {

void registerCloudWriter(WriterRegistry& registry, std::string type, std::shared_ptr<cloudWriter> writer) {
  registry.insert_or_assign(std::move(type), std::move(writer));
}

void registerWriters(WriterRegistry& registry) {
  (void)registry;
}

}  // namespace wendrel::fetch
