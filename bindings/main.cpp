// nuvek-bindgen: writes the front-end's typed bindings and the signature file from the core's own descriptions.
//   nuvek-bindgen <bindings.ts> <signatures.json>
#include "generate.hpp"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool bindgen_write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "nuvek-bindgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nuvek-bindgen <bindings.ts> <signatures.json>\n");
    return 2;
  }
  auto bindings = nuvek::bindings::build_bindings();
  if (!bindings) {
    std::fprintf(stderr, "nuvek-bindgen: %s\n", bindings.error().c_str());
    return 1;
  }
  auto ts = nuvek::bindings::typescript_bindings(*bindings);
  if (!ts) {
    std::fprintf(stderr, "nuvek-bindgen: %s\n", ts.error().c_str());
    return 1;
  }
  if (!bindgen_write(argv[1], *ts) || !bindgen_write(argv[2], nuvek::bindings::signatures_json(*bindings))) return 1;
  return 0;
}
