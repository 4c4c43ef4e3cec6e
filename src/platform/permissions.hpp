// The shell's permission model as the packaged configuration hands it over: which shell and plug-in operations a
// page may call, from which windows and origins, and the URL scope of the opener. The program supplies the data;
// the shell (and the test host) decide every call by it.
#pragma once

#include <map>
#include <string>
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

}  // namespace nuvek::platform
