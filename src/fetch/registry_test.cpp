#include "fetch/registry.h"

#include <gtest/gtest.h>

#include "fetch/graph.h"
#include "fetch/sftp.h"
#include "fetch/smb.h"
#include "fetch/tables.h"

namespace wendrel::fetch {
namespace {

TEST(WriterRegistryTest, FileShareWritersAreRegistered) {
  const auto& reg = Tables().writerRegistry;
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
  EXPECT_EQ(reg.at("sharepoint"), reg.at("onedrive"));
}

TEST(WriterRegistryTest, LaterRegistrationReplaces) {
  WriterRegistry reg;
  auto a = std::make_shared<sftpWriter>();
  auto b = std::make_shared<smbWriter>();
  registerCloudWriter(reg, "x", a);
  registerCloudWriter(reg, "x", b);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.at("x"), b);
}

}  // namespace
}  // namespace wendrel::fetch
