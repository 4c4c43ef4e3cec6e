// A reader of JSON text that keeps what a parsed value loses: every copy of a repeated member in document order
// (the caller reads each member as soon as its key is known), and the byte each message is about, so that a message
// can say where in the text it arose (" at line L column C"). The stored workflow body is read with it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nuvek::workflows::json_text {

using Json = nlohmann::ordered_json;

// A message and the byte it points at.
struct Failure {
  std::string message;
  size_t at = 0;
};

template <class T>
using Got = std::expected<T, Failure>;

// What `Text::peek` returns past the end.
inline constexpr int kEnd = -1;
// Deeper nesting than any body needs; a bound keeps a hostile body from exhausting the stack.
inline constexpr int kMaxDepth = 128;

// One text read from its start: each call reads on from where the last one stopped, and fails with the byte its
// message points at.
class Text {
 public:
  explicit Text(std::string_view text) : s_(text) {}

  // The message with the line and column (both from 1, the column in characters) of the byte it points at.
  std::string located(const Failure& f) const;

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : kEnd; }
  bool at_end() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  void advance() { ++pos_; }

  // A syntax error at the current byte.
  std::unexpected<Failure> syntax(std::string message) const {
    return std::unexpected(Failure{std::move(message), pos_});
  }
  // An error about the value read last, pointing at its last character.
  std::unexpected<Failure> about_last_value(std::string message) const {
    return std::unexpected(Failure{std::move(message), last_end_ == 0 ? 0 : last_end_ - 1});
  }

  // Any JSON value; in an object a later copy of a member replaces the earlier one.
  Got<Json> value(int depth);

  // The members of an object, the opening brace next: `member` reads each value after its key and colon.
  template <class Member>
  Got<void> members(Member&& member) {
    advance();  // '{'
    skip_space();
    if (peek() == '}') {
      advance();
      return {};
    }
    while (true) {
      skip_space();
      if (peek() != '"') return at_end() ? syntax("EOF while parsing an object") : syntax("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_space();
      if (peek() != ':') return at_end() ? syntax("EOF while parsing an object") : syntax("expected `:`");
      advance();
      if (auto done = member(*key); !done) return done;
      skip_space();
      switch (peek()) {
        case ',':
          advance();
          skip_space();
          if (peek() == '}') return syntax("trailing comma");
          break;
        case '}': advance(); return {};
        case kEnd: return syntax("EOF while parsing an object");
        default: return syntax("expected `,` or `}`");
      }
    }
  }

  // A string, the opening quotation mark next.
  Got<std::string> string();

 private:
  Got<Json> object(int depth);
  Got<Json> array(int depth);
  Got<Json> literal(std::string_view word, Json value);
  Got<Json> number();
  // After the backslash.
  Got<void> escape(std::string& out);
  Got<char32_t> hex4();

  std::string_view s_;
  size_t pos_ = 0;
  size_t last_end_ = 0;  // just past the value (or string) read last
};

}  // namespace nuvek::workflows::json_text
