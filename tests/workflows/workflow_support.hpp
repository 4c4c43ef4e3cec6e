// Shared pieces of the workflow tests: a database in a temporary folder, settings and events in memory.
#pragma once

#include "db/db.hpp"
#include "workflows/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvek::workflows::test {

class TempDb {
 public:
  TempDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvek-wf-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    auto opened = db::open_database_file(root_ / "nuvek.db");
    if (!opened) throw std::runtime_error("open failed: " + opened.error().display());
    db_.emplace(std::move(*opened));
  }
  ~TempDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const db::Db& db() const { return *db_; }
  const std::filesystem::path& root() const { return root_; }

  void exec(const std::string& sql) const {
    db_->with_conn([&](sqlite3* conn) {
      char* err = nullptr;
      int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
      std::string msg = err ? err : "";
      sqlite3_free(err);
      if (rc != SQLITE_OK) ADD_FAILURE() << msg << " in: " << sql;
    });
  }

 private:
  std::filesystem::path root_;
  std::optional<db::Db> db_;
};

class FakeSettings final : public SettingsPort {
 public:
  std::expected<std::optional<std::string>, std::string> get_string(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    if (fail_reads_) return std::unexpected(std::string("store: unreadable"));
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set_string(std::string_view key,
                                              const std::optional<std::string>& value) const override {
    std::lock_guard lock(mutex_);
    if (fail_writes_) return std::unexpected(std::string("settings file is read-only"));
    values_[std::string(key)] = value.value_or("");
    return {};
  }
  void put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }
  std::optional<std::string> value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void fail_reads(bool on) { fail_reads_ = on; }
  void fail_writes(bool on) { fail_writes_ = on; }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> values_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
};

class RecordingEvents final : public EventPort {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload.dump());
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> events_;
};

// Hands every event to a callable.
class FunctionEvents final : public EventPort {
 public:
  explicit FunctionEvents(std::function<void(std::string_view, const nlohmann::ordered_json&)> f) : f_(std::move(f)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const override { f_(event, payload); }

 private:
  std::function<void(std::string_view, const nlohmann::ordered_json&)> f_;
};

// A user workflow with tone off and nothing optional.
inline Workflow user_workflow(std::string id, std::string name = "Mine") {
  Workflow w;
  w.id = std::move(id);
  w.kind = WorkflowKind::user_defined();
  w.display_name = std::move(name);
  w.icon_system_name = "mic.fill";
  return w;
}

}  // namespace nuvek::workflows::test
