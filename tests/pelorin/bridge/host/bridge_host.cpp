// Runs one bridge with the environment's settings (MOLVEX_SYNC_ALLOWED_ORIGINS,
// MOLVEX_PELORIN_LOCAL_ADDRESS) for browser tests: prints "LISTENING <address>"
// and stops when standard input reaches its end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pelorin/bridge/bridge.h"

int main() {
  using namespace molvex::pelorin;
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  config.Root = "/nonexistent";
  if (const char* a = std::getenv("MOLVEX_PELORIN_LOCAL_ADDRESS")) config.Address = a;
  config.DisableProxyFromEnvironment = true;
  Bridge bridge(config);
  if (auto r = bridge.start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("LISTENING %s\n", bridge.status().address.c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return bridge.close() ? 0 : 1;
}
