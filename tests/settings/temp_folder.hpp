// A fresh folder per test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nuvek::settings::testing {

// Makes a uniquely named folder under the system's temporary directory and deletes the whole tree
// at the end of its scope; copying is deleted so that two objects never remove the same tree.
// write_text creates missing parent folders, so a test can write to store() straight away, and
// both helpers move raw bytes.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvek-settings-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so root_ is set only after it.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempFolder() {
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The settings folder, not created yet.
  std::filesystem::path config() const { return root_ / "config" / "nuvek"; }
  std::filesystem::path store() const { return config() / "nuvek.store.json"; }

 private:
  std::filesystem::path root_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace nuvek::settings::testing
