#pragma once
// Desktop control: clipboard through pbcopy/pbpaste and opening an
// application through open, found on the search path. Screen capture and
// mouse or keyboard input are not available on this system: those actions
// validate their arguments and then fail with an explanation.

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// The most clipboard or program output kept.
inline constexpr size_t kDesktopOutputLimit = size_t{16} << 20;

class DesktopSkill : public Skill {
 public:
  explicit DesktopSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override {
    return "Screen capture and desktop control. Actions: screenshot, move, click, scroll, key, text, clipboard, open.";
  }
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "desktop"; }
  json Schema() const override;

 private:
  log::Logger logger_;
  // Capture and screen sizes relate capture coordinates to the screen; no
  // capture is made here, so they stay 0.
  std::mutex mu_;
  int screenW_ = 0, screenH_ = 0;
  int screenshotW_ = 0, screenshotH_ = 0;
};

std::shared_ptr<Skill> NewDesktopSkill(log::Logger logger);

}  // namespace ferrow::skills
