// What a test's private D-Bus session needs so that it meets nothing of the user's: a bus configuration that
// starts no service on demand (a call that comes before the test's own daemon has taken its name would otherwise
// start a second daemon with the bus's environment, the real home among it), and a shell step that waits until
// the test's daemon owns its name.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace nuvek::test {

// Writes the configuration into `dir` and returns its path, for `dbus-run-session --config-file` or
// `dbus-daemon --config-file`: a session bus on a private socket, every name open to its clients, and no
// service folders, so nothing is activated.
inline std::filesystem::path write_private_bus_config(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto path = dir / "session-bus.conf";
  std::ofstream(path) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  return path;
}

// A shell step that waits (at most two minutes) until `name` has an owner on the session bus, and otherwise
// fails the script with a message naming it.
inline std::string wait_for_bus_name_step(const std::string& name) {
  return "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.NameHasOwner string:" +
         name +
         " 2>/dev/null | grep -q 'boolean true'; do "
         "i=$((i+1)); if [ $i -ge 1200 ]; then echo '" +
         name +
         " never appeared on the private bus' >&2; exit 1; fi; "
         "sleep 0.1; done";
}

}  // namespace nuvek::test
