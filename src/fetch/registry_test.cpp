/*
 * Looks up writers in the registry held by Tables() and checks their concrete classes by
 * dynamic_cast, since the map knows them only as cloudWriter.
 */
#include "fetch/registry.h"

#include <gtest/gtest.h>

#include "fetch/graph.h"
#include "fetch/sftp.h"
#include "fetch/smb.h"
#include "fetch/tables.h"

namespace wendrel::fetch {
namespace {

// The file-share types map to their own writers.
TEST(WriterRegistryTest, FileShareWritersAreRegistered) {
  const auto& reg = Tables().writerRegistry;
  // ASSERT ends the test here if the type is missing, before at() would throw.
  ASSERT_TRUE(reg.count("sftp"));
  ASSERT_TRUE(reg.count("smb"));
  EXPECT_NE(dynamic_cast<sftpWriter*>(reg.at("sftp").get()), nullptr);
  EXPECT_NE(dynamic_cast<smbWriter*>(reg.at("smb").get()), nullptr);
}

TEST(WriterRegistryTest, SharePointAndOneDriveShareOneGraphWriter) {
  const auto& reg = Tables().writerRegistry;
  ASSERT_TRUE(reg.count("sharepoint"));
  ASSERT_TRUE(reg.count("onedrive"));
  EXPECT_NE(dynamic_cast<graphWriter*>(reg.at("sharepoint").get()), nullptr);
  // Comparing shared pointers compares addresses, so one object must serve both types.
  EXPECT_EQ(reg.at("sharepoint"), reg.at("onedrive"));
}

}  // namespace
}  // namespace wendrel::fetch
