// Profile folders, fake engines and a settings store for the local-model tests.
#pragma once

#include "local/local.hpp"
#include "local/verify_internal.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvek::local::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nuvek-local-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The six file names of the profile, each with a small distinct content.
inline std::vector<std::pair<std::string, std::string>> small_files() {
  return {{"preprocessor.onnx", "pre"}, {"encoder.onnx", "enc"},          {"encoder.onnx.data", "encoder data"},
          {"decoder.onnx", "decoder"},  {"joint_decision.onnx", "joint"}, {"vocab.json", "{\"0\":\"<unk>\"}"}};
}

// A descriptor whose sizes and digests are those of the files now in `dir` (in the given order).
inline ProfileDescriptor describe(const fs::path& dir, const std::string& id, const std::vector<std::string>& names) {
  ProfileDescriptor d;
  d.id = id;
  for (const auto& name : names) {
    auto digest = sha256_file_hex(dir / name);
    if (!digest) throw std::runtime_error("cannot hash " + (dir / name).string());
    uint64_t size = fs::file_size(dir / name);
    d.files.push_back(ProfileFile{name, "https://models.test/" + id + "/1/" + name, *digest, size});
    d.total_bytes += size;
  }
  return d;
}

// Writes the small files into root/id and describes them.
inline ProfileDescriptor install_small_profile(const fs::path& root,
                                               const std::string& id = std::string(kCurrentProfileId)) {
  std::vector<std::string> names;
  for (const auto& [name, content] : small_files()) {
    write_file(root / id / name, content);
    names.push_back(name);
  }
  return describe(root / id, id, names);
}

// Sets or clears the immutable attribute; false when the file system or the process cannot (tests then skip).
inline bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Clears the immutable attribute again when the test ends, whatever happens.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)), on_(set_immutable(path_, true)) {}
  ~Immutable() {
    if (on_) set_immutable(path_, false);
  }
  bool on() const { return on_; }

 private:
  fs::path path_;
  bool on_;
};

// An engine that answers with a fixed text and records what it was given.
struct FakeEngineLog {
  std::mutex m;
  std::vector<std::vector<float>> samples;
  std::vector<uint8_t> languages;
};

class FakeEngine final : public LocalEngine {
 public:
  FakeEngine(std::string text, std::shared_ptr<FakeEngineLog> log) : text_(std::move(text)), log_(std::move(log)) {}
  std::expected<std::string, stt::SttError> transcribe(std::span<const float> samples, uint8_t language) override {
    if (log_) {
      std::lock_guard g(log_->m);
      log_->samples.emplace_back(samples.begin(), samples.end());
      log_->languages.push_back(language);
    }
    return text_;
  }

 private:
  std::string text_;
  std::shared_ptr<FakeEngineLog> log_;
};

// A factory that counts builds and can hold each build until the test lets it go.
class FakeFactory {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int builds = 0;
    int entered = 0;
    bool hold = false;
    int released = 0;  // builds allowed through while holding
    std::string text = "hello";
    std::optional<std::string> fail;
    std::shared_ptr<FakeEngineLog> log = std::make_shared<FakeEngineLog>();
  };

  FakeFactory() : st_(std::make_shared<State>()) {}

  EngineFactory factory() const {
    auto st = st_;
    return [st](const fs::path&, const ProfileDescriptor&) -> std::expected<std::unique_ptr<LocalEngine>, std::string> {
      std::unique_lock lock(st->m);
      int ticket = st->entered++;
      st->cv.notify_all();
      st->cv.wait(lock, [&] { return !st->hold || ticket < st->released; });
      if (st->fail) return std::unexpected(*st->fail);
      ++st->builds;
      return std::make_unique<FakeEngine>(st->text, st->log);
    };
  }

  void hold() {
    std::lock_guard g(st_->m);
    st_->hold = true;
  }
  // Lets the next waiting build through.
  void release_one() {
    std::lock_guard g(st_->m);
    ++st_->released;
    st_->cv.notify_all();
  }
  void release_all() {
    std::lock_guard g(st_->m);
    st_->hold = false;
    st_->cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(st_->m);
    return st_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st_->entered >= n; });
  }
  int builds() const {
    std::lock_guard g(st_->m);
    return st_->builds;
  }
  State& state() { return *st_; }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace nuvek::local::testing
