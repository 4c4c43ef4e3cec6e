// The settings store: one JSON object of keys and values in "nuvek.store.json" in the app's config folder, and
// the typed accessors every part of the app reads and writes it through.
//
// All handles on the same file share one in-memory map for as long as any of them lives; the file is loaded on
// the first operation. A getter yields a value only when the stored JSON value has the getter's type; anything
// else (absent key, other type, unreadable file) yields nothing, and the reader applies its own default. A reader
// that must tell an unreadable file from an absent key (a sync cursor read as 0 would fetch everything again)
// uses the `read_…` form, which reports the failure: a store file that is there but cannot be read or parsed,
// until a save has replaced it. The user preferences are read through their definitions in settings/keys.hpp,
// whose `get` applies the preference's default.
//
// Every setter saves the whole file before it returns, atomically (temporary file, fsync, rename, folder fsync),
// and changes the in-memory map only once the save has succeeded, so a failed save leaves memory and file alike
// on the old value. Writers take turns in arrival order; readers never wait for a save's disk work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "settings/keys.hpp"

namespace nuvek::settings {

inline constexpr std::string_view kStoreFileName = "nuvek.store.json";
inline constexpr std::string_view kDeviceIdKey = "app.deviceID";

class Store;
namespace detail {
class StoredForm;
}

class Settings {
 public:
  // The store in `folder` (created by the first save when missing).
  explicit Settings(const std::filesystem::path& folder);
  // The store in the app's config folder.
  static Settings open(const platform::AppPaths& paths);

  const std::filesystem::path& file() const;

  // A preference's stored value, or its default (keys.hpp) when it is absent, of another JSON type or unreadable.
  bool get(const FlagKey& key) const;
  double get(const NumberKey& key) const;
  std::string get(const TextKey& key) const;
  std::optional<std::string> get(const OptionalTextKey& key) const;
  // Whether the step has run.
  bool get(const MarkerKey& key) const;

  // Stores a preference as its definition's JSON type; the store's error text when the save fails.
  std::expected<void, std::string> set(const FlagKey& key, bool value) const;
  std::expected<void, std::string> set(const NumberKey& key, double value) const;
  std::expected<void, std::string> set(const TextKey& key, std::string_view value) const;
  std::expected<void, std::string> set(const OptionalTextKey& key, std::string_view value) const;
  // Notes that the step has run.
  std::expected<void, std::string> set(const MarkerKey& key) const;

  // The sync cursors, a count per user under a key built at run time, are read and written by that key; so are
  // the keys of earlier versions they replace. (Every preference goes through its definition above; the store by
  // any other raw key is the settings area's own business, settings/stored_form_internal.hpp.)
  // A JSON integer in the signed 64-bit range; a fraction or an exponent yields nothing.
  std::optional<int64_t> get_i64(std::string_view key) const;
  // As `get_i64`, or the read failure's text.
  std::expected<std::optional<int64_t>, std::string> read_i64(std::string_view key) const;
  // The store's error text when the save fails; the stored value is then unchanged.
  std::expected<void, std::string> set_i64(std::string_view key, int64_t value) const;
  // The stored keys that start with `prefix`, in the store's order.
  std::vector<std::string> keys_with_prefix(std::string_view prefix) const;
  // Removes the key (saved like a setter); an absent key saves nothing.
  std::expected<void, std::string> remove(std::string_view key) const;

  // Why the store file could not be read, while that lasts.
  std::optional<std::string> read_error() const;

  // The installation's identifier under "app.deviceID": the stored text when there is one, otherwise a new random
  // UUID v4, stored and saved before it is returned.
  std::expected<std::string, std::string> device_id() const;

 private:
  friend class detail::StoredForm;

  std::optional<std::string> get_string(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  // Any JSON number, as a 64-bit float.
  std::optional<double> get_f64(std::string_view key) const;
  // Each returns the store's error text when the save fails; the stored value is then unchanged.
  std::expected<void, std::string> set_string(std::string_view key, std::string_view value) const;
  std::expected<void, std::string> set_bool(std::string_view key, bool value) const;
  // NaN and the infinities are stored as null, which every getter reads as no value.
  std::expected<void, std::string> set_f64(std::string_view key, double value) const;

  std::shared_ptr<Store> store_;
};

// A preference read from a store that may be missing: without one, every preference reads as its default.
template <class Key>
auto get(const std::optional<Settings>& settings, const Key& key) -> decltype(settings->get(key)) {
  return settings ? settings->get(key) : default_value(key);
}

}  // namespace nuvek::settings
