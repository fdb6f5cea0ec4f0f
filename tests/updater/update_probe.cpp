// A stand-in for the runner's start-up around the self-update: it records
// its invocation, drops FERROW_CONNECT from its environment as start-up
// does, runs the check against the store named by PROBE_STORE (this program
// only; the runner's base is fixed at build time), then prints its build,
// pid, arguments and the environment it started with.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "updater/updater.h"

int main(int argc, char** argv) {
  using namespace ferrow;
  updater::SaveInvocation(argc, argv);
  const char* store = std::getenv("PROBE_STORE");
  ::unsetenv("FERROW_CONNECT");
  log::Logger logger(log::Format::kJSON, log::Level::kInfo, log::StderrSink());
  updater::Settings s = updater::DefaultSettings(store != nullptr ? store : "");
  s.timeout = std::chrono::milliseconds(5000);
  updater::CheckAndUpdate(s, logger);

  std::printf("build=%s\npid=%d\n", PROBE_BUILD, static_cast<int>(::getpid()));
  for (const auto& a : updater::SavedInvocation().argv) std::printf("arg=%s\n", a.c_str());
  for (const auto& e : updater::SavedInvocation().env) std::printf("env=%s\n", e.c_str());
  return 0;
}
