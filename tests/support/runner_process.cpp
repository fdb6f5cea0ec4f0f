/*
 * Runs the runner binary as a child with standard error piped, and a reader thread appends
 * everything it prints to log_ under mu_. Log copies that text, and Lines parses it again in full
 * on every call, so WaitLines polls every 20 ms until enough matching JSON lines exist. Stop and
 * the destructor join the reader, which ends when the pipe reaches end of file after the child
 * exits.
 */
#include "support/runner_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "support/eventually.h"

namespace ferrow::testing {

std::string RunnerBinary() {
  const char* bin = std::getenv("FERROW_RUNNER_BIN");
  // An empty result means there is no runner to test.
  if (bin == nullptr || !fs::Exists(bin)) return "";
  return bin;
}

RunnerProcess::~RunnerProcess() {
  // A runner with no status yet is killed and reaped before the join, so the reader's pipe ends
  // and the join returns.
  if (proc_ && !proc_->status()) {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  if (reader_.joinable()) reader_.join();
}

Status RunnerProcess::Start(std::vector<std::string> args, std::vector<std::string> env, const std::string& dir) {
  ProcessOptions po;
  po.argv = {RunnerBinary()};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.env_add = std::move(env);
  po.dir = dir;
  po.err = Stdio::kPipe;
  auto p = Process::Start(po);
  if (!p) return Fail(p.error());
  proc_ = *p;
  reader_ = std::thread([this] {
    char buf[4096];
    for (ssize_t n; (n = ::read(proc_->stderr_fd(), buf, sizeof buf)) > 0;) {
      std::lock_guard lk(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
  return {};
}

std::string RunnerProcess::Log() {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<json> RunnerProcess::Lines(const std::string& msg) {
  std::vector<json> out;
  std::istringstream in(Log());
  for (std::string l; std::getline(in, l);) {
    auto j = jsonx::Parse(l);
    // Lines that are not JSON objects are skipped, and a line without msg compares as the empty
    // string.
    if (j && j->is_object() && j->value("msg", "") == msg) out.push_back(*j);
  }
  return out;
}

json RunnerProcess::Line(const std::string& msg) {
  auto all = Lines(msg);
  return all.empty() ? json(nullptr) : all.front();
}

bool RunnerProcess::WaitLines(const std::string& msg, size_t n, std::chrono::milliseconds limit) {
  return Eventually([&] { return Lines(msg).size() >= n; }, limit, std::chrono::milliseconds(20));
}

int RunnerProcess::Stop(int sig) {
  proc_->Signal(sig);
  int st = proc_->Wait();
  if (reader_.joinable()) reader_.join();
  return st;
}

}  // namespace ferrow::testing
