// Strict UTF-8: overlong forms, surrogates, values beyond U+10FFFF and cut-off sequences are ill-formed. Texts that
// go to C interfaces, the credential store or the database are checked with these before use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::strings {

// Decodes the code point at `i` and advances past it; an ill-formed sequence gives none and advances by one byte.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

bool valid_utf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD (texts a peer sent us, shown or sent
// back).
std::string utf8_lossy(std::string_view bytes);

// At most the first `max_chars` Unicode scalar values of the bytes, each byte that does not start one read as
// U+FFFD: the part of a peer's text that is quoted in an error or a log line, never cut inside a character.
std::string utf8_head(std::string_view bytes, std::size_t max_chars);

// How much of a peer's text (an error body, a server's message) is kept where it is shown, logged or stored.
inline constexpr std::size_t kPeerTextLimit = 1024;

// A peer's text bounded for display, logs and storage: the text as `utf8_lossy` repairs it, cut after at most
// `limit` bytes on a character boundary, followed by a marker that says how many bytes of the text as the peer
// sent it were left out (" … [N more bytes]"). A text within the bound comes back whole. Read structured members
// from the whole body first; bound only what is quoted, once, where it enters: a text that holds a bounded one is
// not bounded again, which would cut the first marker off and count the wrong bytes.
std::string bound_peer_text(std::string_view text, std::size_t limit = kPeerTextLimit);

// The number of UTF-16 code units of well-formed text; none when it is ill-formed.
std::optional<std::size_t> utf16_units(std::string_view s);

}  // namespace nuvek::strings
