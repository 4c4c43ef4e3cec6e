// Errors, instructions and the small rules every back-end shares; the stubs.
#include "workflows/backends.hpp"

#include "strings/white_space.hpp"

#include <array>
#include <utility>

namespace nuvek::workflows {

// Holds the rules that shape what the back-ends send and report, each computed from its input
// without shared mutable state. Errors become text here, so after this step their kind shows only
// in the wording; a rate limit and a truncation carry no detail. The stubs take the same path,
// answering with a NotConfigured text that names the provider's stable key and sending no request.
std::string BackendError::display() const {
  switch (kind_) {
    case Kind::NotConfigured: return "backend not configured for provider " + detail_;
    case Kind::Network: return "network error: " + detail_;
    case Kind::Auth: return "auth error: " + detail_;
    case Kind::RateLimited: return "rate limited";
    case Kind::Backend: return "backend error: " + detail_;
    case Kind::Truncated: return "response truncated (max tokens)";
  }
  return "backend error: " + detail_;
}

std::string default_tone_instruction(const ToneRequest& request) {
  // A prompt of blanks is still the user's prompt: it is not trimmed.
  if (request.custom_prompt && !request.custom_prompt->empty()) return *request.custom_prompt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kStyles = {{
      {"cleanup", "Remove fillers and duplicate words; fix punctuation only."},
      {"formal", "Rewrite in a formal register."},
      {"casual", "Rewrite in a casual register."},
      {"bullet", "Convert to a bullet list."},
      {"email", "Rewrite as a professional email."},
      {"slack", "Rewrite as a casual Slack message."},
  }};
  // The match is case-sensitive, so an unknown id, or "Formal" for "formal", falls through to the
  // general instruction.
  if (request.style_id) {
    for (const auto& [id, instruction] : kStyles)
      if (*request.style_id == id) return std::string(instruction);
  }
  return "Fix punctuation and grammar; keep meaning.";
}

std::string translate_instruction(domain::Language source, domain::Language target) {
  // A language without a code is valid on either side: with none on both, the text says "from auto
  // to en".
  const std::string_view from = domain::language_code(source).value_or("auto");
  const std::string_view to = domain::language_code(target).value_or("en");
  return "Translate the following text from " + std::string(from) + " to " + std::string(to) +
         ". Preserve formatting, line breaks, punctuation, and intent. Do not add commentary. Return only the "
         "translated text.";
}

std::optional<std::string_view> reasoning_effort_for_model(std::string_view model) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t n = model.size();
  // The longest accepted name has 10 characters, so a longer one must end in the 11-character
  // suffix or is refused at once. The check also keeps n - 11 from wrapping below zero.
  if (n > 10) {
    // An optional "-YYYY-MM-DD" snapshot suffix.
    if (model[n - 11] != '-' || model[n - 6] != '-' || model[n - 3] != '-') return std::nullopt;
    bool digits = true;
    // Only the digit positions are tested, not whether the date exists. "gpt-5-mini" plus a suffix
    // has 21 characters; cutting 11 leaves the 10 of the base name. Without the cut, the name
    // stays too long to match.
    for (size_t i : {n - 10, n - 9, n - 8, n - 7, n - 5, n - 4, n - 2, n - 1}) digits = digits && is_digit(model[i]);
    if (digits) n -= 11;
  }
  const std::string_view base = model.substr(0, n);
  if (base == "gpt-5-mini" || base == "gpt-5-nano" || base == "gpt-5") return "minimal";
  return std::nullopt;
}

std::string normalize_endpoint_url(std::string_view url) {
  std::string_view s = strings::trim_white_space(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  // The slashes must be gone first, or "host/v1/" would not end in "/v1". It becomes "host", so
  // appending the request path does not double "/v1"; "host/v1/v1" keeps one.
  if (s.ends_with("/v1")) s.remove_suffix(3);
  return std::string(s);
}

// The body runs only when awaited and reads the provider then, so the stub must still exist.
asio::awaitable<std::expected<std::string, std::string>> StubTone::rewrite(std::string, ToneRequest) {
  co_return std::unexpected(BackendError::not_configured(domain::stable_key(provider_)).display());
}

asio::awaitable<std::expected<std::string, std::string>> StubTranslate::translate(std::string, domain::Language,
                                                                                  domain::Language) {
  co_return std::unexpected(BackendError::not_configured(domain::stable_key(provider_)).display());
}

}  // namespace nuvek::workflows
