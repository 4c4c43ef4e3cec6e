/*
 * Gives a text its final form: creator_signature_text appends a signature in creator mode, then
 * finish_output_text adds the optional trailing space and turns a lone LF into CR LF. The
 * line-ending pass runs last so that the breaks around and inside the signature are converted too.
 */
#include <string_view>

#include "text/text.hpp"
#include "strings/white_space.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {

namespace {

constexpr std::string_view kWebAddress = NUVEK_PRODUCT_WEB_ADDRESS;

std::string default_signature() {
  return "Написано за допомогою " + std::string(kWebAddress) + "\nWrote with " + std::string(kWebAddress);
}

}  // namespace

std::string creator_signature_text(std::string_view text, bool creator_mode, std::optional<std::string_view> custom) {
  // Blank text comes back unchanged, so a signature never stands alone.
  if (!creator_mode || strings::trim_white_space(text).empty()) return std::string(text);
  std::string signature;
  // A custom signature of white space alone counts as none.
  if (custom && !strings::trim_white_space(*custom).empty())
    signature = std::string(strings::trim_white_space(*custom));
  else
    signature = default_signature();
  return std::string(strings::trim_white_space_end(text)) + "\n\n" + signature;
}

std::string finish_output_text(std::string_view text, const OutputOptions& options) {
  std::optional<std::string_view> custom;
  if (const auto& signature = options.signature.get()) custom = *signature;
  std::string s = creator_signature_text(text, options.creator_mode, custom);
  if (options.trailing_space) s.push_back(' ');
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  // CR and LF are single bytes that never occur inside a multi-byte UTF-8 sequence.
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An LF already preceded by CR gets no second one: "a\r\nb\nc" becomes "a\r\nb\r\nc".
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace nuvek::text
