// A throw-away certificate authority and a server certificate signed by it, made in memory for TLS tests.
#pragma once

#include <string>
#include <vector>

namespace nuvek::stt::test_support {

struct TestPki {
  std::string ca_pem;    // the authority the client is told to trust
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

struct ServerNames {
  std::vector<std::string> ips{"127.0.0.1"};
  std::vector<std::string> dns;
};

// A fresh authority on every call.
TestPki make_test_pki(const ServerNames& names = {});

}  // namespace nuvek::stt::test_support
