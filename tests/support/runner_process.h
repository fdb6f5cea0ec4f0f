#pragma once
// The real ferrow-runner binary as a child of an end-to-end test, with its
// standard error (the JSON log) collected by a reader thread.
//
// --- Interface ---
//   RunnerBinary()          the binary named by FERROW_RUNNER_BIN, or "" when
//                           it is unset or missing (the test then skips)
//   Start(args, env, dir)   starts it with `env` added to this environment
//   Log() / Lines(msg)      all of standard error / the parsed lines with `msg`
//   Line(msg)               the first such line, or null
//   WaitLines(msg, n, d)    waits up to `d` for n lines with `msg`
//   Stop(sig)               signals it and waits; the wait status
//   ~RunnerProcess          kills a runner still alive, joins the reader

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace ferrow::testing {

// How long an end-to-end test waits for the runner to connect, answer or log
// a line: a sanitizer build starting on a loaded two-core machine takes its
// time, and a wait that holds early ends early.
inline constexpr std::chrono::seconds kRunnerWait{30};

std::string RunnerBinary();

class RunnerProcess {
 public:
  RunnerProcess() = default;
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  Status Start(std::vector<std::string> args, std::vector<std::string> env, const std::string& dir = "");
  std::string Log();
  std::vector<json> Lines(const std::string& msg);
  json Line(const std::string& msg);
  bool WaitLines(const std::string& msg, size_t n, std::chrono::milliseconds limit);
  int Stop(int sig);
  Process& proc() { return *proc_; }

 private:
  std::shared_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

}  // namespace ferrow::testing
