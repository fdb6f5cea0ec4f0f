#pragma once
#include <chrono>
#include <cstddef>

#include "base/log.h"
#include "base/task.h"
#include "skills/skill.h"

namespace ferrow::skills {

// How long a foreground call keeps reading after its group has been killed,
// for processes that left the group but still hold the output pipes.
inline constexpr std::chrono::milliseconds kShellWaitDelay{1000};
// What a foreground call keeps of each output stream: its first and its last
// bytes up to these counts; what lies between is replaced by a line saying
// how many bytes were cut.
inline constexpr size_t kShellOutputHead = 1 << 20;
inline constexpr size_t kShellOutputTail = 1 << 20;

struct ShellOptions {
  std::chrono::milliseconds wait_delay = kShellWaitDelay;
  size_t output_head = kShellOutputHead;
  size_t output_tail = kShellOutputTail;
};

// Runs one command text through `sh -c` in a session of its own. Foreground
// calls are bounded by a time-out and take their whole process group with
// them when they end; background calls live on under the mission's scope.
// Execute may be called from any number of tasks at once; the options are
// fixed at construction.
class ShellSkill : public Skill {
 public:
  explicit ShellSkill(log::Logger logger, ShellOptions opts = {}) : logger_(std::move(logger)), opts_(opts) {}
  // Joins the background waiters: by then the mission scopes have ended and
  // killed their commands.
  ~ShellSkill() override = default;
  std::string Description() const override { return "Execute shell commands on the local machine"; }
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "shell"; }
  json Schema() const override;

 private:
  Result<Blocks> runForeground(const Context& ctx, const std::string& command, int64_t timeout,
                               const std::string& stdin_text);
  Result<Blocks> runBackground(const Context& ctx, const std::string& command, const std::string& stdin_text);

  log::Logger logger_;
  const ShellOptions opts_;
  TaskGroup background_;  // one waiter per background command
};

std::shared_ptr<Skill> NewShellSkill(log::Logger logger, ShellOptions opts = {});

}  // namespace ferrow::skills
