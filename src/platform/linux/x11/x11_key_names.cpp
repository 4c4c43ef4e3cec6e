#include "platform/linux/x11/x11_desktop.hpp"

#include <array>

namespace nuvek::platform {

namespace {

// The listener's names by evdev code (linux/input-event-codes.h), by where the key sits rather than by what
// the layout prints on it.
constexpr std::array<std::pair<unsigned, std::string_view>, 62> kEvdevKeyNames = {{
    {1, "Escape"},
    {2, "1"},
    {3, "2"},
    {4, "3"},
    {5, "4"},
    {6, "5"},
    {7, "6"},
    {8, "7"},
    {9, "8"},
    {10, "9"},
    {11, "0"},
    {14, "Backspace"},
    {15, "Tab"},
    {16, "Q"},
    {17, "W"},
    {18, "E"},
    {19, "R"},
    {20, "T"},
    {21, "Y"},
    {22, "U"},
    {23, "I"},
    {24, "O"},
    {25, "P"},
    {28, "Enter"},
    {29, "LeftControl"},
    {30, "A"},
    {31, "S"},
    {32, "D"},
    {33, "F"},
    {34, "G"},
    {35, "H"},
    {36, "J"},
    {37, "K"},
    {38, "L"},
    {41, "`"},
    {42, "LeftShift"},
    {44, "Z"},
    {45, "X"},
    {46, "C"},
    {47, "V"},
    {48, "B"},
    {49, "N"},
    {50, "M"},
    {54, "RightShift"},
    {56, "LeftAlt"},
    {57, "Space"},
    {59, "F1"},
    {60, "F2"},
    {61, "F3"},
    {62, "F4"},
    {63, "F5"},
    {64, "F6"},
    {65, "F7"},
    {66, "F8"},
    {67, "F9"},
    {68, "F10"},
    {87, "F11"},
    {88, "F12"},
    {97, "RightControl"},
    {100, "RightAlt"},
    {111, "Delete"},
    {125, "Super"},
}};

}  // namespace

std::optional<std::string_view> evdev_key_name(unsigned code) {
  for (const auto& [c, name] : kEvdevKeyNames) {
    if (c == code && !name.empty()) return name;
  }
  return std::nullopt;
}

}  // namespace nuvek::platform
