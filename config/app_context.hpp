// The configuration compiled into the program: identity, version and the two windows.
#pragma once

#include "platform/shell.hpp"

#include <expected>
#include <string>

namespace nuvek::config {

std::string_view product_version();

// Builds the packaged context; fails when a built-in value does not parse (the version, the development address).
std::expected<platform::AppConfig, std::string> app_context();

}  // namespace nuvek::config
