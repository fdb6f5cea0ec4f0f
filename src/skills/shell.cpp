#include "skills/shell.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/gotext.h"
#include "base/process.h"
#include "base/text.h"
#include "sandbox/domain.h"
#include "skills/params.h"
#include "skills/shell_isolated.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 30;
// A deadline beyond this is no deadline in practice, and keeps the clock
// arithmetic from overflowing on absurd values.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

// Variables that keep tools from prompting, paging or colouring.
const std::vector<std::string>& CommandEnv() {
  static const std::vector<std::string> env = {
      "GIT_TERMINAL_PROMPT=0", "DEBIAN_FRONTEND=noninteractive", "TERM=dumb", "NO_COLOR=1", "CLICOLOR=0",
      "FORCE_COLOR=0",         "PAGER=cat",                      "GIT_PAGER=cat", "GH_PAGER=cat", "GPG_TTY=",
  };
  return env;
}

// The process to run for `command` in the request's mission view: under an
// overlay or worktree mission (the overlay first) the isolated shell child,
// which enters the mission's view and a file domain of its own before it
// runs the command, else a plain `sh -c` in a session. Either way it starts
// in the mission's cage (held by `ctx`'s scope), so a mission that ends
// while it starts takes it along, and in the mission's Landlock domain,
// which every process of the mission shares (sandbox/domain.h).
ProcessOptions CommandOptions(const Context& ctx, const std::string& command, const std::string& stdin_text,
                              const log::Logger& logger) {
  ProcessOptions o;
  if (auto ov = OverlayFromContext(ctx)) {
    o = buildOverlayCommand(command, *ov, logger);
  } else if (auto wt = WorktreeFromContext(ctx)) {
    o = buildWorktreeCommand(command, *wt, logger);
  } else {
    o.argv = {"sh", "-c", command};
    o.group = ProcessGroup::kNewSession;
    o.shared_domain_fd = sandbox::MissionDomainFd();
  }
  o.env_add = CommandEnv();
  o.in = stdin_text.empty() ? Stdio::kNull : Stdio::kPipe;
  o.cage = MissionScopeFromCtx(ctx).Cage;
  o.own_processes_only = true;
  o.ctx = ctx;
  return o;
}

// Keeps the first `head_max` and the last `tail_max` bytes of a stream, and
// how much fell between them.
class CappedOutput {
 public:
  CappedOutput(size_t head_max, size_t tail_max) : head_max_(head_max), tail_max_(tail_max) {}
  void Append(std::string_view d) {
    total_ += d.size();
    if (head_.size() < head_max_) {
      size_t n = std::min(d.size(), head_max_ - head_.size());
      head_.append(d.substr(0, n));
      d.remove_prefix(n);
    }
    if (d.empty() || tail_max_ == 0) return;
    if (d.size() >= tail_max_) {
      tail_.assign(d.substr(d.size() - tail_max_));
      return;
    }
    tail_.append(d);
    // Drop from the front in large steps, so the copying stays linear.
    if (tail_.size() >= 2 * tail_max_) tail_.erase(0, tail_.size() - tail_max_);
  }
  // The whole stream when nothing was cut; else its head, a line that says
  // how many bytes were left out, and its tail.
  std::string Text() const {
    std::string_view tail = tail_;
    if (tail.size() > tail_max_) tail.remove_prefix(tail.size() - tail_max_);
    const size_t cut = total_ - head_.size() - tail.size();
    if (cut == 0) return head_ + std::string(tail);
    return head_ + fmt::format("\n... [{} bytes of output cut] ...\n", cut) + std::string(tail);
  }
  size_t size() const { return total_; }

 private:
  const size_t head_max_, tail_max_;
  std::string head_, tail_;
  size_t total_ = 0;
};

std::string FailureOutput(const std::string& out, const std::string& err) {
  if (err.empty()) return out;
  return out + "\n" + err;
}

// Writes everything, blocking; gives up when the reader has gone.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::shared_ptr<Skill> NewShellSkill(log::Logger logger, ShellOptions opts) {
  return std::make_shared<ShellSkill>(std::move(logger), opts);
}

json ShellSkill::Schema() const {
  json timeout = Property("integer", "Timeout in seconds (default: 30)");
  timeout["default"] = 30;
  json background = Property("boolean", "Run command in background without waiting for completion (default: false)");
  background["default"] = false;
  return json{{"type", "object"},
              {"properties",
               {{"command", Property("string", "Shell command to execute")},
                {"timeout", timeout},
                {"background", background},
                {"stdin", Property("string", "Input to send to command's stdin (optional)")}}},
              {"required", {"command"}}};
}

Result<Blocks> ShellSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* command = jsonx::FindString(args, "command");
  if (command == nullptr) return Failf("command parameter is required and must be a string");
  int64_t timeout = getIntParam(args, "timeout", kDefaultTimeoutSeconds);
  const bool background = getBoolOrTrueText(args, "background");
  const std::string stdin_text = getStringParam(args, "stdin");
  logger_.info("Executing shell command", {log::F("command", *command), log::F("timeout", timeout),
                                           log::F("background", background),
                                           log::F("has_stdin", !stdin_text.empty())});
  if (background) return runBackground(ctx, *command, stdin_text);
  return runForeground(ctx, *command, timeout, stdin_text);
}

Result<Blocks> ShellSkill::runBackground(const Context& ctx, const std::string& command,
                                         const std::string& stdin_text) {
  MissionScope scope = MissionScopeFromCtx(ctx);
  if (!scope.valid) return Failf("background execution requires a mission scope");
  const Context scope_ctx = scope.Ctx;

  ProcessOptions o = CommandOptions(ctx, command, stdin_text, logger_);
  logger_.info("Running command", {log::F("shell", "sh"), log::F("flag", "-c"), log::F("command", command)});
  Result<std::shared_ptr<Process>> started = scope_ctx.done() ? Fail(scope_ctx.err()) : Process::Start(o);
  if (!started) {
    logger_.error("Failed to start background command", {log::F("error", started.error())});
    return Fail(Wrap(started.error(), "failed to start background command"));
  }
  std::shared_ptr<Process> proc = *started;
  const pid_t pid = proc->pid();
  logger_.info("Command started in background", {log::F("pid", pid)});
  std::function<void()> release = scope.Track ? scope.Track() : std::function<void()>();

  auto waiter = background_.spawn([this, proc, scope_ctx, release, stdin_text, pid] {
    // The mission's end kills the whole group, the shell included.
    CancelRegistration kill = scope_ctx.on_cancel([proc] {
      proc->SignalGroup(SIGKILL);
      proc->Signal(SIGKILL);
    });
    if (proc->stdin_fd() >= 0) {
      WriteAll(proc->stdin_fd(), stdin_text);
      proc->CloseStdin();
    }
    int st = proc->Wait();
    kill.reset();
    if (release) release();
    if (!ExitedOK(st)) {
      logger_.warn("Background command failed", {log::F("pid", pid), log::F("error", gotext::ExitText(st))});
    } else {
      logger_.info("Background command completed", {log::F("pid", pid)});
    }
  });
  if (!waiter) {
    // Nothing would reap it or end it with the mission: it does not run.
    proc->SignalGroup(SIGKILL);
    proc->Signal(SIGKILL);
    proc->Wait();
    if (release) release();
    logger_.error("Failed to start background command", {log::F("error", waiter.error())});
    return Fail(Wrap(waiter.error(), "failed to start background command"));
  }
  return TextResult(fmt::format("Command started in background (PID: {})", pid));
}

Result<Blocks> ShellSkill::runForeground(const Context& ctx, const std::string& command, int64_t timeout,
                                         const std::string& stdin_text) {
  // Clamped before it becomes a duration: seconds far below zero would wrap
  // around in nanoseconds into a deadline centuries ahead. Zero or less is
  // a deadline that has already passed.
  timeout = std::clamp<int64_t>(timeout, 0, kMaxTimeoutSeconds);
  ScopedCancel cmd(ctx.with_timeout(std::chrono::seconds(timeout)));
  const Context& cmd_ctx = cmd.ctx();

  ProcessOptions o = CommandOptions(ctx, command, stdin_text, logger_);
  o.ctx = cmd_ctx;
  o.out = Stdio::kPipe;
  o.err = Stdio::kPipe;
  logger_.info("Running command", {log::F("shell", "sh"), log::F("flag", "-c"), log::F("command", command)});

  CappedOutput out_buf(opts_.output_head, opts_.output_tail), err_buf(opts_.output_head, opts_.output_tail);
  std::string out, err;  // the texts of the two buffers once the command has ended
  auto fail = [&](const Error& cause) -> Result<Blocks> {
    logger_.error("Command failed", {log::F("error", cause), log::F("output", out), log::F("stderr", err)});
    return Fail(cause.rewrap(fmt::format("command failed: {}\nOutput: {}", cause.message(), FailureOutput(out, err))));
  };
  auto completed = [&](bool has_error) {
    logger_.info("Command completed", {log::F("output_size", out_buf.size()), log::F("output", out),
                                       log::F("stderr", err), log::F("has_error", has_error)});
  };

  // A deadline that has already passed (a time-out of zero or less) means
  // the command never starts.
  if (cmd_ctx.done()) {
    completed(true);
    return fail(cmd_ctx.err());
  }
  auto started = Process::Start(o);
  if (!started) {
    completed(true);
    return fail(started.error());
  }
  std::shared_ptr<Process> proc = *started;

  // The end of the call (time-out, cancel, or the return below) kills the
  // whole group.
  CancelRegistration kill = cmd_ctx.on_cancel([proc] {
    proc->SignalGroup(SIGKILL);
    proc->Signal(SIGKILL);
  });
  auto io = Communicate(
      *proc, cmd_ctx, stdin_text,
      [&](std::string_view d) {
        out_buf.Append(d);
        return true;
      },
      [&](std::string_view d) {
        err_buf.Append(d);
        return true;
      },
      opts_.wait_delay);
  // Someone outside the group still held the pipes: the shell itself is
  // gone or going.
  if (io.gave_up) proc->Signal(SIGKILL);
  int st = proc->Wait();
  // Whatever the command left running in its group ends with the call.
  cmd_ctx.cancel();
  kill.reset();
  out = out_buf.Text();
  err = err_buf.Text();

  const bool ok = ExitedOK(st);
  completed(!ok);
  if (!ok) return fail(Error(gotext::ExitText(st)));
  std::string result(text::TrimSpace(out));
  logger_.info("Command executed successfully", {log::F("output_length", result.size()), log::F("result", result)});
  return TextResult(std::move(result));
}

}  // namespace ferrow::skills
