// ferrow-runner: lends this machine and a project directory to Ferrow Hub.
#include <cstdio>
#include <cstring>

#include "base/process.h"
#include "build_info.h"

int main(int argc, char** argv) {
  ferrow::IgnoreSigpipe();  // a closed pipe to a child must not end the runner
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ferrow-runner version %s (commit=%s branch=%s built=%s)\n", ferrow::build::kVersion,
                ferrow::build::kCommit, ferrow::build::kBranch, ferrow::build::kBuildDate);
    return 0;
  }
  std::printf("ferrow-runner lends this machine and a project directory to Ferrow Hub.\n\n"
              "Usage:\n  ferrow-runner [flags]\n");
  return 0;
}
