#include "credentials.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace ferrow::app {
namespace {

// What a hidden value reads as: its length stays, so the arguments around
// it keep their places.
constexpr char kHidden = '*';

void Overwrite(char* p) {
  for (; *p != '\0'; ++p) *p = kHidden;
}

}  // namespace

void ScrubArguments(const CLI::App& app, int argc, char** argv) {
  if (argc < 2) return;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const cli::FlagValue& v : cli::FlagValues(app, args)) {
    if (v.flag != "--connect" && v.flag != "--auth") continue;
    Overwrite(argv[v.arg + 1] + v.offset);
  }
}

void ScrubEnvironment(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') Overwrite(*e + n + 1);
  }
}

Status MakeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(Wrap(Errno(errno), "prctl(PR_SET_DUMPABLE)"));
  return {};
}

}  // namespace ferrow::app
