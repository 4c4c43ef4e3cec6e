// The store by raw key and JSON type, beside the preference definitions: for the settings area itself and for the
// tests that plant a stored form a definition would never write (another JSON type, a hand-edited text) or look
// at what was stored. No area reads or writes a preference this way; each goes through its key (keys.hpp).
#pragma once

#include "settings/settings.hpp"

namespace nuvek::settings::detail {

class StoredForm {
 public:
  explicit StoredForm(const Settings& settings) : settings_(settings) {}

  std::optional<std::string> get_string(std::string_view key) const { return settings_.get_string(key); }
  std::optional<bool> get_bool(std::string_view key) const { return settings_.get_bool(key); }
  std::optional<double> get_f64(std::string_view key) const { return settings_.get_f64(key); }
  std::optional<int64_t> get_i64(std::string_view key) const { return settings_.get_i64(key); }
  std::expected<void, std::string> set_string(std::string_view key, std::string_view value) const {
    return settings_.set_string(key, value);
  }
  std::expected<void, std::string> set_bool(std::string_view key, bool value) const {
    return settings_.set_bool(key, value);
  }
  std::expected<void, std::string> set_f64(std::string_view key, double value) const {
    return settings_.set_f64(key, value);
  }
  std::expected<void, std::string> set_i64(std::string_view key, int64_t value) const {
    return settings_.set_i64(key, value);
  }

 private:
  const Settings& settings_;
};

// `stored(s).get_string("settings.theme")`
inline StoredForm stored(const Settings& settings) { return StoredForm(settings); }

}  // namespace nuvek::settings::detail
