// Shared pieces of the workflow tests: a database and a settings store in temporary folders, events in memory.
#pragma once

#include "db/db.hpp"
#include "settings/stored_form_internal.hpp"
#include "settings/settings.hpp"
#include "workflows/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A settings store of its own in a temporary folder. `put` and `value` reach a stored text by its key, as an
// earlier version or a hand edit would have left it.
class TestSettings {
 public:
  TestSettings() : root_(make_folder()), settings_(root_ / "config") {}
  // A store whose file cannot be read: every key reads as absent.
  static std::shared_ptr<TestSettings> unreadable() {
    auto t = std::make_shared<TestSettings>();
    std::filesystem::create_directories(t->settings_.file().parent_path());
    std::ofstream(t->settings_.file()) << "not json";
    return t;
  }
  ~TestSettings() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestSettings(const TestSettings&) = delete;
  TestSettings& operator=(const TestSettings&) = delete;

  const settings::Settings& settings() const { return settings_; }
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(::nuvek::settings::detail::stored(settings_).set_string(key, value));
  }
  std::optional<std::string> value(const std::string& key) const {
    return ::nuvek::settings::detail::stored(settings_).get_string(key);
  }

 private:
  static std::filesystem::path make_folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvek-wf-settings-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  std::filesystem::path root_;
  settings::Settings settings_;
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
