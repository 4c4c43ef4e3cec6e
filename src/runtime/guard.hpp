// Keeps blocking calls off the runtime's workers. A worker that waits on a keyring, a database lock, a settings
// save's flush or an HTTP exchange stalls every task queued behind it, so the calls that block (the database,
// the credential store, the settings save, `HttpClient::perform`) call `expect_blocking_allowed` first: in debug and
// sanitizer builds a call on a worker thread stops the process with a message naming the call; in a release
// build the check costs nothing.
#pragma once

#include <string_view>

namespace nuvek::runtime {

// True on a worker thread of a live `Runtime` (not on its blocking pool, not on any other thread).
bool on_worker_thread();

// Whether `expect_blocking_allowed` checks anything in this build.
bool blocking_guard_enabled();

// Stops the process when the guard is enabled and the caller runs on a runtime worker thread; `call` names the
// blocking operation in the message.
void expect_blocking_allowed(std::string_view call);

}  // namespace nuvek::runtime
