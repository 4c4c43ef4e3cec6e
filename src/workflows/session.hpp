// What a dictation uses of its workflow: the tone and translation back-ends behind their interfaces, the tone
// style, and the session that the resolver makes of the active workflow.
#pragma once

#include "domain/language.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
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
  virtual asio::awaitable<std::expected<std::string, std::string>> translate(std::string text, domain::Language source,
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
  std::optional<ToneStyle> style;               // none when the tone step is skipped
  bool skip_tone = false;                       // the workflow's style is "none"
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

}  // namespace nuvek::workflows
