#pragma once

#include <string>

// Host names that resolve to chosen loopback addresses, so that tests can take the
// roads a name opens: one address, two addresses of which the first refuses or never
// answers, and so on. The machine's own names (localhost above all) differ from host
// to host and cannot carry a verdict.
//
// The names live in a private copy of /etc/hosts, bind-mounted over the real one in
// a mount namespace of this test process alone; child processes (the client, the
// peers) inherit it, and the machine's file is never touched. That needs root (as
// CI has) and must happen before any thread starts: including this header does it
// during static initialisation. Without it, available() says why, and tests that
// need the names skip.
//
// Every name here has peers listening on 127.0.0.1 only: "::1 first" means the
// first address refuses (nothing listens there), or never answers once the test
// drops what is sent to it (devkit packet_filter::dropTo).
namespace test_names {

// 127.0.0.1 alone.
inline constexpr const char* one = "one.test";
// ::1 first, then 127.0.0.1, in that order from the resolver.
inline constexpr const char* v6First = "two.test";
// ::1 alone.
inline constexpr const char* v6Only = "v6.test";

// Mounts the names once; true when they resolve as described above.
bool install();
// True when the names resolve; otherwise why says what is missing.
bool available(std::string& why);

// Runs at static initialisation of every test program that includes this header,
// before gtest's main starts any thread.
inline const bool installed = install();

}  // namespace test_names
