// Profiles served by the test model server, and a recorder of the download's progress events.
#pragma once

#include "local/local.hpp"
#include "model_server.hpp"
#include "support.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace nuvek::local::testing {

// One-shot digest of the whole text. SHA-256 gives 32 bytes, so the result has 64 lowercase
// digits; the two-digit padding keeps leading zeros, turning byte 10 into "0a".
inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Puts the files on the server under "<id>/1/<name>" and describes them.
inline ProfileDescriptor served_profile(ModelServer& server, const std::string& id,
                                        const std::vector<std::pair<std::string, std::string>>& files) {
  ProfileDescriptor d;
  d.id = id;
  for (const auto& [name, content] : files) {
    std::string path = id + "/1/" + name;
    server.put(path, content);
    d.files.push_back(ProfileFile{name, server.url(path), sha256_hex(content), content.size()});
    d.total_bytes += content.size();
  }
  return d;
}

// The files of a generated model folder (the tests' SORVEL_TEST_MODELS "/dynamic"), which loads and whose encoder
// can be prepared.
inline std::vector<std::pair<std::string, std::string>> generated_model_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"preprocessor.onnx", "encoder.onnx", "encoder.onnx.data", "decoder.onnx",
                           "joint_decision.onnx", "vocab.json"}) {
    files.emplace_back(name, read_file(folder / name));
  }
  return files;
}

// Cycles through 23 consecutive characters, so bytes put at a wrong offset change the text unless
// the shift is a multiple of 23: with seed 'a', byte 100 is 'i' (100 % 23 = 8) while byte 50 is
// 'e'.
inline std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

class ProgressLog {
 public:
  DownloadProgressSink sink() {
    // The callback holds a pointer to this log, which must outlive each job that carries it. It
    // locks because a download may report from one thread while the test polls from another.
    return [this](const ModelDownloadProgressEvent& e) {
      std::lock_guard g(m_);
      events_.push_back(e);
    };
  }
  // Returns a copy made under the lock, so callers can walk the events while more arrive.
  std::vector<ModelDownloadProgressEvent> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.phase);
    return out;
  }
  std::vector<std::pair<std::string, uint32_t>> phases_and_counts() const {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (auto& e : events()) out.emplace_back(e.phase, e.downloaded_bytes);
    return out;
  }
  void clear() {
    std::lock_guard g(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<ModelDownloadProgressEvent> events_;
};

// The job keeps a callback into `log`, so the log has to live longer than the job.
inline DownloadJob job_for(const fs::path& root, const ProfileDescriptor& d, ProgressLog& log) {
  DownloadJob job;
  job.emit = log.sink();
  job.models_root = root;
  job.descriptor = d;
  job.model_id = d.id;
  return job;
}

// Polls every 2 ms and checks the condition before the clock, so a condition that already holds
// succeeds even with a zero bound. The predicate runs on the calling thread and must do its own
// locking for shared data.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nuvek::local::testing
