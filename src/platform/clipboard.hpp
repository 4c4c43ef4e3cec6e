// The system clipboard as the paste step uses it: Unicode text in and out, emptying, and a look at what it
// holds. Each call opens and closes the clipboard on its own, so one object can serve several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::platform {

// One representation of the clipboard's content: a format name and its raw bytes. Unicode text, as the
// layer reads and writes it, is the format kClipboardTextFormat (UTF-8 in `data`).
struct ClipboardItem {
  std::string format;
  std::string data;
  bool operator==(const ClipboardItem&) const = default;
};
inline constexpr std::string_view kClipboardTextFormat = "text";

// Every representation the clipboard held at one moment, in the order the layer listed them.
using ClipboardSnapshot = std::vector<ClipboardItem>;

// What a restore puts back in place of a pasted text: nothing at all, Unicode text, or every saved representation.
struct ClipboardRestore {
  enum class Kind : uint8_t { Empty, Text, Items };
  Kind kind = Kind::Empty;
  std::string text;         // Text
  ClipboardSnapshot items;  // Items
  bool operator==(const ClipboardRestore&) const = default;
};

// Failures carry the layer's own error text; callers add their prefix.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's Unicode text; fails when it holds no text, when it is busy or cannot be read.
  virtual std::expected<std::string, std::string> read_text() = 0;
  // Replaces whatever the clipboard holds with `text` as plain Unicode text.
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  // Removes everything from the clipboard.
  virtual std::expected<void, std::string> empty() = 0;
  // Whether Unicode text is among the clipboard's formats (no need to open it).
  virtual bool has_text() = 0;
  // Whether the clipboard holds nothing at all, in any format.
  virtual bool is_empty() = 0;

  // The restore after a paste, as one step that no other call of this layer can come between: while the
  // clipboard's text is still exactly `pasted`, `previous` takes its place (true); a clipboard that holds anything
  // else, or no text, is left as it is (false). Fails only when the write did. A check and a write made as two calls
  // would let another paste's write fall between them, and the restore would then throw that paste's text away.
  virtual std::expected<bool, std::string> restore_if_unchanged(std::string_view pasted,
                                                                const ClipboardRestore& previous) = 0;

  // Saving and putting back every format, where the layer can copy them; layers that cannot say so.
  virtual std::expected<ClipboardSnapshot, std::string> save_all() {
    return std::unexpected(std::string("not supported"));
  }
  virtual std::expected<void, std::string> restore_all(const ClipboardSnapshot&) {
    return std::unexpected(std::string("not supported"));
  }
};

}  // namespace nuvek::platform
