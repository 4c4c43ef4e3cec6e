#include "config/permissions.hpp"

#include <algorithm>
#include <cctype>

namespace nuvek::config {
namespace {

using platform::kAppVersion;
using platform::kEventEmit;
using platform::kEventListen;
using platform::kEventUnlisten;
using platform::kOpenUrl;
using platform::kShellOperationPrefix;
using platform::PermissionEntry;
using platform::PermissionOrigin;
using platform::ResolvedPermissions;

bool permissions_entry_matches(const PermissionEntry& entry, std::string_view window, bool local_origin) {
  if ((entry.origin == PermissionOrigin::Local) != local_origin) return false;
  return std::find(entry.windows.begin(), entry.windows.end(), window) != entry.windows.end();
}

bool permissions_any_entry_matches(const std::map<std::string, std::vector<PermissionEntry>>& table,
                                   std::string_view key, std::string_view window, bool local_origin) {
  auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const PermissionEntry& e) { return permissions_entry_matches(e, window, local_origin); });
}

// The scheme compared without regard to case, as a URL parser would have lowered it; the rest as written.
std::string permissions_normalised_url(std::string_view url) {
  std::string out(url);
  auto colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// "prefix*" matches every address that begins with the prefix; a pattern without the wildcard matches itself.
bool permissions_url_matches(std::string_view pattern, std::string_view url) {
  if (!pattern.empty() && pattern.back() == '*') return url.starts_with(pattern.substr(0, pattern.size() - 1));
  return url == pattern;
}

bool permissions_url_in_scope(const platform::UrlScope& scope, std::string_view raw) {
  if (raw.empty()) return false;
  // No address carries raw white space or control characters; one that does is not what it seems.
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return false;
  const std::string url = permissions_normalised_url(raw);
  auto matches = [&](const std::string& p) { return permissions_url_matches(p, url); };
  if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

Decision permissions_refused(std::string reason) { return Decision{false, std::move(reason)}; }

}  // namespace

platform::ResolvedPermissions packaged_permissions() {
  const PermissionEntry both{PermissionOrigin::Local, {"main", "overlay"}};
  ResolvedPermissions set;
  // The event area's default set is granted twice over; one matching entry suffices either way.
  set.allowed[std::string(kEventEmit)] = {both, both};
  set.allowed[std::string(kEventListen)] = {both, both};
  set.allowed[std::string(kEventUnlisten)] = {both, both};
  set.allowed[std::string(kAppVersion)] = {both};
  set.allowed[std::string(kOpenUrl)] = {both};
  set.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  set.check_app_commands = false;
  return set;
}

Decision decide(std::string_view window, bool local_origin, std::string_view name, std::string_view url,
                const platform::ResolvedPermissions& set) {
  if (!name.starts_with(kShellOperationPrefix)) {
    // The program's own commands have no entries: with the check off, a local page reaches the handler directly
    // and any other page finds nothing that grants it.
    if (!local_origin) return permissions_refused("command " + std::string(name) + " not allowed from a remote page");
    if (!set.check_app_commands) return Decision{true, {}};
    if (permissions_any_entry_matches(set.allowed, name, window, local_origin)) return Decision{true, {}};
    return permissions_refused("command " + std::string(name) + " not allowed on window `" + std::string(window) + "`");
  }
  const std::string_view key = name.substr(kShellOperationPrefix.size());
  const std::string op(key);
  if (permissions_any_entry_matches(set.denied, key, window, local_origin))
    return permissions_refused(op + " denied on window `" + std::string(window) + "`");
  if (!permissions_any_entry_matches(set.allowed, key, window, local_origin)) {
    if (!local_origin) return permissions_refused(op + " not allowed from a remote page");
    return permissions_refused(op + " not allowed on window `" + std::string(window) + "`");
  }
  if (key == kOpenUrl && !permissions_url_in_scope(set.opener_scope, url))
    return permissions_refused(op + ": the address is outside the opener's scope");
  return Decision{true, {}};
}

Decision decide(std::string_view window, bool local_origin, std::string_view name, std::string_view url) {
  static const platform::ResolvedPermissions set = packaged_permissions();
  return decide(window, local_origin, name, url, set);
}

platform::CallRule packaged_call_rule() {
  return [](std::string_view window, std::string_view name, std::string_view url,
            const platform::ResolvedPermissions& set) { return decide(window, true, name, url, set); };
}

}  // namespace nuvek::config
