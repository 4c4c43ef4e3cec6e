// The shell's permission model as the packaged configuration hands it over: which shell and plug-in operations a
// page may call, from which windows and origins, and the URL scope of the opener; the names of the operations our
// shells offer; and the rule a shell decides every call of a page by. The program supplies the data and the rule;
// the shell (and the test host) ask the rule about every call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::platform {

enum class PermissionOrigin { Local, Remote };

// One grant of an operation: the origin kind it holds for and the window labels it matches (exact labels; a
// pattern without a wildcard matches one window only).
struct PermissionEntry {
  PermissionOrigin origin = PermissionOrigin::Local;
  std::vector<std::string> windows;
  bool operator==(const PermissionEntry&) const = default;
};

// URL patterns ("https://*": a prefix and the trailing wildcard); a deny pattern wins over an allow pattern.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const UrlScope&) const = default;
};

// The resolved set: operation key ("area.operation") to its entries, the explicitly denied keys, the opener's
// global URL scope, and whether the program's own commands are checked against the set too.
struct ResolvedPermissions {
  std::map<std::string, std::vector<PermissionEntry>> allowed;
  std::map<std::string, std::vector<PermissionEntry>> denied;
  UrlScope opener_scope;
  bool check_app_commands = false;
  bool operator==(const ResolvedPermissions&) const = default;
};

// A name that begins with this is a shell operation ("shell:app.version"); any other name is a program command.
inline constexpr std::string_view kShellOperationPrefix = "shell:";

// The shell operations our shells offer, by their operation keys.
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline constexpr std::string_view kEventEmit = "event.emit";
inline constexpr std::string_view kAppVersion = "app.version";
inline constexpr std::string_view kOpenUrl = "opener.open_url";

struct CallDecision {
  bool allowed = false;
  std::string reason;  // why a call was refused, as the page's call fails with it; empty when allowed
};

// Decides one call of one of the application's own pages in window `window`: `name` is a shell operation
// ("shell:" and its key) or a program command, `url` the address an open URL call carries (empty for every other
// call), `set` the application's resolved set.
using CallRule = std::function<CallDecision(std::string_view window, std::string_view name, std::string_view url,
                                            const ResolvedPermissions& set)>;

}  // namespace nuvek::platform
