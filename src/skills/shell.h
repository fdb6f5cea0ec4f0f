#pragma once
#include "base/log.h"
#include "base/task.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Runs one command text through `sh -c` in a session of its own. Foreground
// calls are bounded by a time-out and take their whole process group with
// them when they end; background calls live on under the mission's scope.
class ShellSkill : public Skill {
 public:
  explicit ShellSkill(log::Logger logger) : logger_(std::move(logger)) {}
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
  TaskGroup background_;  // one waiter per background command
};

std::shared_ptr<Skill> NewShellSkill(log::Logger logger);

// How long a foreground call keeps reading after its group has been killed,
// for processes that left the group but still hold the output pipes.
extern std::chrono::milliseconds kShellWaitDelay;
// What a foreground call keeps of each output stream: its first and its last
// bytes up to these counts; what lies between is replaced by a line saying
// how many bytes were cut.
extern size_t kShellOutputHead;
extern size_t kShellOutputTail;

}  // namespace ferrow::skills
