#pragma once
// Keeps the runner's credentials out of what other processes can read of
// it. The kernel shows a process's arguments and environment
// (/proc/<pid>/cmdline, /proc/<pid>/environ) from the memory they were
// handed over in at exec; unsetenv and a parser's copies leave that memory
// as it was, so a mission's shell could read the connection string and the
// authentication string there.
//
// Thread rules: both run at start-up, before any other thread exists.

#include <CLI/CLI.hpp>

#include "base/error.h"

namespace ferrow::app {

// Overwrites, in the process's own argument memory, the values of the
// flags that carry a credential (--connect, --auth), as `app` reads them.
// Call it once the parser has copied them; the self-update's restart uses
// the copy its SaveInvocation made before.
void ScrubArguments(const CLI::App& app, int argc, char** argv);
// Overwrites the value of every `name`=... entry of the environment in
// place (call it after reading the value, before unsetenv drops the entry).
void ScrubEnvironment(const char* name);
// Makes the process non-dumpable: processes of the same user without
// CAP_SYS_PTRACE can then neither attach to it nor read its memory or
// environment through /proc, and it leaves no core dump. The runner's own
// /proc/self reads are unaffected; every program it starts is dumpable
// again from its exec.
Status MakeNonDumpable();

}  // namespace ferrow::app
