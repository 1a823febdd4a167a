// Tests against a real gnome-keyring-daemon on a private session bus. The
// outer half re-runs one test of the same binary inside dbus-run-session
// with a private home, so the user's own keyring is never touched; the
// inner half starts the unlocked daemon and talks to it.
#pragma once

#include <string>

namespace molvex::test {

// True inside the private session.
bool inKeyringSession();

// The outer half: runs the test `filter` of this binary in the session and
// expects it to pass. Skips the calling test when the tools are missing.
void runInKeyringSession(const std::string& filter);

// The inner half: starts gnome-keyring-daemon unlocked with the secrets
// component; false (with a test failure) when it does not start.
bool startKeyringDaemon();

// This test binary's own path.
std::string selfPath();

}  // namespace molvex::test
