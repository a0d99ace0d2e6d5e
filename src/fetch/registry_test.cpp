#include "fetch/registry.h"

#include <gtest/gtest.h>

#include "fetch/sftp.h"
#include "fetch/smb.h"
#include "fetch/tables.h"

namespace wendrel::fetch {
namespace {

// The file-share types map to their own writers.
TEST(WriterRegistryTest, FileShareWritersAreRegistered) {
  const auto& reg = Tables().writerRegistry;
  ASSERT_TRUE(reg.count("sftp"));
  ASSERT_TRUE(reg.count("smb"));
  EXPECT_NE(dynamic_cast<sftpWriter*>(reg.at("sftp").get()), nullptr);
  EXPECT_NE(dynamic_cast<smbWriter*>(reg.at("smb").get()), nullptr);
}

}  // namespace
}  // namespace wendrel::fetch
