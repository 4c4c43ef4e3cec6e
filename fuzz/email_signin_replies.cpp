// The e-mail sign-in's replies: a 200 body read as the login answer, and a refusal's body mapped to its text for
// the statuses whose body is read (403) or quoted (any other), as the sign-in service reads them after making
// the body well-formed UTF-8.
#include "fuzz_support.hpp"
#include "auth/signin.hpp"
#include "strings/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  const std::string body = strings::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  // What reaches the page is bounded however long the reply: the peer's text is cut at its bound (1024 bytes and
  // the marker), and the reader's own words around it are short.
  constexpr size_t kMostOfAText = 1200;
  if (auto login = auth::read_login_response(body); !login) NUVEK_FUZZ_CHECK(login.error().size() <= kMostOfAText);
  for (uint16_t status : {uint16_t{403}, uint16_t{500}})
    NUVEK_FUZZ_CHECK(auth::map_sign_in_error(status, body).size() <= kMostOfAText);
  return 0;
}
