#include "download_support.hpp"
#include "http_test_server.hpp"
#include "local/download_internal.hpp"

#include <gtest/gtest.h>

namespace nuvek::local {
namespace {

using stt::test_support::HttpAnswer;
using stt::test_support::TestHttpServer;

// A model server whose certificate the system does not trust is refused; the same server is accepted once its
// authority is the one the client trusts.
TEST(DownloadTls, TheServersCertificateIsAlwaysVerified) {
  testing::TempDir tmp;
  auto pki = stt::test_support::make_test_pki();
  const std::string content = testing::pattern(300);
  HttpAnswer answer;
  answer.body = content;
  answer.content_type = "application/octet-stream";
  TestHttpServer server(answer, &pki);
  ProfileDescriptor d{
      .id = "p",
      .files = {ProfileFile{"f.bin", server.base_url() + "/p/1/f.bin", testing::sha256_hex(content), content.size()}},
      .total_bytes = content.size()};
  testing::ProgressLog progress;

  auto untrusted = testing::job_for(tmp.path(), d, progress);
  auto refused = model_file_download(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ModelDownloadError::Kind::Http);
  EXPECT_FALSE(fs::exists(tmp.path() / "p" / "f.bin"));

  testing::write_file(tmp.path() / "ca.pem", pki.ca_pem);
  auto trusted = testing::job_for(tmp.path(), d, progress);
  trusted.http.ca_file = (tmp.path() / "ca.pem").string();
  auto accepted = model_file_download(trusted);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(testing::read_file(tmp.path() / "p" / "f.bin"), content);
}

}  // namespace
}  // namespace nuvek::local
