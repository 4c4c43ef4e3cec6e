// The package signature check: a public key and a signature as the feed and the build carry them (text, base64
// or signature files), then the check over the package bytes. Fields: key NUL signature NUL package.
#include "fuzz_support.hpp"
#include "updater/feed.hpp"

#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  fuzz::Input in(data, size);
  auto key = updater::decode_public_key(in.field());
  auto signature = updater::decode_signature(in.field());
  auto package = in.rest();
  if (!key || !signature) return 0;
  (void)updater::signature_verifies(
      *key, *signature, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(package.data()), package.size()));
  return 0;
}
