// The workflow session of one dictation (tone rewrite and translation through a language model) and the
// last-run receipt that tells the front-end how the latest dictation was served.
#pragma once

#include "db/db.hpp"
#include "domain/language.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::workflows {

namespace asio = boost::asio;

// The second argument of ToneBackend::rewrite, fields in this order.
struct ToneRequest {
  std::vector<std::string> dictionary;       // every dictionary entry's text
  std::optional<std::string> context;        // left absent by the dictation
  std::optional<std::string> style_id;       // a built-in (server) style
  std::optional<std::string> custom_prompt;  // a custom style's prompt text
  domain::Language language = domain::Language::Auto;
  bool operator==(const ToneRequest&) const = default;
};

// Failures are display texts shown to the user.
class ToneBackend {
 public:
  virtual ~ToneBackend() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest request) = 0;
  // True only for the maker's server back-end (and wrappers that forward to it).
  virtual bool is_server() const { return false; }
};

class TranslateBackend {
 public:
  virtual ~TranslateBackend() = default;
  virtual asio::awaitable<std::expected<std::string, std::string>> translate(std::string text,
                                                                             domain::Language source,
                                                                             domain::Language target) = 0;
};

struct ToneStyle {
  std::string id;
  std::string prompt;
  bool custom = false;  // a style whose source is not the server
};

// The parts of a resolved workflow that a dictation reads.
struct WorkflowSession {
  std::shared_ptr<ToneBackend> tone;
  std::optional<ToneStyle> style;  // none when the tone step is skipped
  bool skip_tone = false;          // the workflow's style is "none"
  std::shared_ptr<TranslateBackend> translate;  // null: no translation
  domain::Language language = domain::Language::Auto;
  std::optional<domain::Language> target;
};

class WorkflowSessionResolver {
 public:
  virtual ~WorkflowSessionResolver() = default;
  // The session of the workflow `workflow_id` (empty when none is active), falling back to the built-in default
  // workflow; never fails.
  virtual WorkflowSession resolve_workflow(std::string_view workflow_id, bool translate) const = 0;
};

// A resolver that hands out one fixed session whatever the id (until the workflow store exists; tests).
class FixedWorkflowResolver final : public WorkflowSessionResolver {
 public:
  explicit FixedWorkflowResolver(WorkflowSession session) : session_(std::move(session)) {}
  WorkflowSession resolve_workflow(std::string_view workflow_id, bool translate) const override;

  struct Call {
    std::string workflow_id;
    bool translate = false;
  };
  std::vector<Call> calls() const;

 private:
  WorkflowSession session_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// How the latest delivered dictation was served. JSON fields in this order, camelCase.
struct LastRunReceipt {
  std::optional<std::string> workflow_id;
  std::string stt;
  std::optional<std::string> tone;
  std::optional<std::string> tone_style;
  std::optional<std::string> translate_target;
  std::optional<uint32_t> stt_latency_ms;
  std::optional<uint32_t> format_latency_ms;
  std::optional<uint32_t> total_ms;
  std::string finished_at;  // RFC 3339
  uint32_t text_chars = 0;
  bool operator==(const LastRunReceipt&) const = default;
};

nlohmann::ordered_json to_json(const LastRunReceipt& receipt);

// The shared latest receipt behind a read-write lock; empty at start.
class LastRunReceiptStore {
 public:
  std::optional<LastRunReceipt> get() const;
  void replace(LastRunReceipt receipt);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<LastRunReceipt> receipt_;
};

}  // namespace nuvek::workflows

namespace nuvek::workflows {

// The stored workflows and the tone styles live in the database. Until the workflow store itself is built they
// hold the database handle only: no workflow is stored, so every dictation resolves to the built-in default.
class WorkflowsState {
 public:
  explicit WorkflowsState(db::Db db) : db_(std::move(db)) {}
  const db::Db& db() const { return db_; }

 private:
  db::Db db_;
};

class ToneStyleStore {
 public:
  explicit ToneStyleStore(db::Db db) : db_(std::move(db)) {}
  const db::Db& db() const { return db_; }

 private:
  db::Db db_;
};

}  // namespace nuvek::workflows
