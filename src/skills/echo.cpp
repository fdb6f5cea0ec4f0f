/*
 * Builds the echo skill, whose schema requires a single string field, message; Execute logs that
 * message and answers with it after "Echo: ".
 */
#include "skills/echo.h"

namespace ferrow::skills {

std::shared_ptr<Skill> NewEchoSkill(log::Logger logger) { return std::make_shared<EchoSkill>(std::move(logger)); }

json EchoSkill::Schema() const {
  return json{{"type", "object"},
              {"properties", {{"message", Property("string", "The message to echo back")}}},
              {"required", {"message"}}};
}

Result<Blocks> EchoSkill::Execute(const Context&, const Args& args) {
  const std::string* msg = jsonx::FindString(args, "message");
  // A missing or empty message fails here, before anything is logged.
  if (msg == nullptr || msg->empty()) return Failf("message parameter is required and must be a string");
  logger_.info("Echoing message", {log::F("message", *msg)});
  return TextResult("Echo: " + *msg);
}

}  // namespace ferrow::skills
