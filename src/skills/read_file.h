#pragma once
#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Bounds of one read: the answer (the numbered lines shown) holds at most
// this many bytes, else the call fails and names a narrower range. The file
// is read in chunks of kReadFileChunk and only the lines shown are kept, so
// a call's memory stays near its answer, whatever the file's size.
inline constexpr size_t kReadFileMaxAnswer = size_t{4} << 20;
inline constexpr size_t kReadFileChunk = size_t{1} << 20;

// A window of numbered lines of one file, read in the request's mission view
// when one is attached to the request.
class ReadFileSkill : public Skill {
 public:
  explicit ReadFileSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "read_file"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewReadFileSkill(log::Logger logger);

}  // namespace ferrow::skills
