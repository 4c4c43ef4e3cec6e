// The window permissions compiled into the program: which shell and plug-in operations the pages may call, and
// the one decision every shell of ours (the desktop shell, the test host) makes for each call.
//
// Our shells offer only what the pages use: event listen, unlisten and emit, the application version query and
// open URL. Each is granted to the application's own pages in both windows; open URL only within the opener's
// scope (mailto, tel, http and https). A remote page is granted nothing. Everything else (a window's show, hide,
// focus, move or resize, …) is refused in both windows: the core does those.
#pragma once

#include "platform/permissions.hpp"

#include <string>
#include <string_view>

namespace nuvek::config {

// The resolved set handed to the shell with the application context.
platform::ResolvedPermissions packaged_permissions();

using Decision = platform::CallDecision;

// Decides one call of a page in window `window`. `local_origin` says whether the page is the application's own.
// `name` is either a shell operation ("shell:" and its key) or a program command; `url` is the address an open
// URL call carries (ignored for every other operation). Program commands from the application's own pages are
// not looked up: they go to the command handler, unless the set turns the application-command check on.
Decision decide(std::string_view window, bool local_origin, std::string_view name, std::string_view url,
                const platform::ResolvedPermissions& set);
Decision decide(std::string_view window, bool local_origin, std::string_view name, std::string_view url = {});

// The rule the shells are handed: decide() for the application's own pages.
platform::CallRule packaged_call_rule();

}  // namespace nuvek::config
