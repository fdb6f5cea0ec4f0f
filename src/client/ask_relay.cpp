// The client's side of the ask relay: the ask skill's life across runner
// connections and the routing of the platform's ask messages to it.
#include "client/client.h"
#include "skills/ask.h"

namespace ferrow::client {

using log::F;

namespace {

// The MCP tools this runner offers: every groupable skill of the registry.
std::vector<skills::McpToolDef> McpTools(const skills::Registry& reg) {
  // Skills that do not implement Groupable are skipped; each remaining one becomes a tool with its
  // group, tool name, description and schema.
  std::vector<skills::McpToolDef> out;
  for (const auto& s : reg.List()) {
    auto* g = dynamic_cast<const skills::Groupable*>(s.get());
    if (g == nullptr) continue;
    out.push_back(skills::McpToolDef{g->SkillGroup(), g->ToolName(), s->Description(), s->Schema()});
  }
  return out;
}

// A text field as a typed decoder reads it: absent or null is empty, another
// type is an error.
bool ReadText(const json& obj, const char* key, std::string* out) {
  // Absent or null leaves *out unchanged and succeeds; {"answer":5} fails.
  const json* v = jsonx::Find(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// The same wording serves every field mismatch, naming the JSON kind found, the record, the key
// and the expected type.
Error FieldError(const char* record, const char* key, const char* type, const json& v) {
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jsonx::KindName(v), record, key,
                type);
}

struct AskResponse {
  std::string AskID, Answer, ErrorText;
  int64_t Rounds = 0;
  bool Partial = false;
};

// Fields that are absent or null keep their defaults: empty texts, 0 rounds, not partial.
Result<AskResponse> DecodeAskResponse(std::string_view text) {
  auto j = jsonx::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into Go value of type client.askResponse", jsonx::KindName(*j));
  AskResponse r;
  for (auto [key, out] : {std::pair{"ask_id", &r.AskID}, std::pair{"answer", &r.Answer}, std::pair{"error", &r.ErrorText}}) {
    // ReadText fails only when the key is present, so (*j)[key] reads the value that was found.
    if (!ReadText(*j, key, out)) return Fail(FieldError("askResponse", key, "string", (*j)[key]));
  }
  if (const json* v = jsonx::Find(*j, "rounds"); v != nullptr && !v->is_null()) {
    if (v->is_number_integer() || v->is_number_unsigned()) {
      // An unsigned value such as 9223372036854775808 does not fit int64 and is refused; a
      // fraction like 2.5 is refused by the else branch.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(FieldError("askResponse", "rounds", "int", *v));
      }
      r.Rounds = v->get<int64_t>();
    } else {
      return Fail(FieldError("askResponse", "rounds", "int", *v));
    }
  }
  if (const json* v = jsonx::Find(*j, "partial"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail(FieldError("askResponse", "partial", "bool", *v));
    r.Partial = v->get<bool>();
  }
  return r;
}

}  // namespace

// The whole registration runs under mu_. On a later connection the existing skill only gets its
// three callbacks rebound, so the registered instance and its pending asks stay.
void Client::RegisterAskSkill(SendTextFn send) {
  std::lock_guard<std::mutex> lk(mu_);
  auto progress = [this](const Context& ctx, const std::string& tool_id) { return SendToolProgress(ctx, tool_id); };
  // Notice tasks run on this client's executor, which the client joins
  // before it goes; DetachAskSkill unbinds all three on the way out.
  auto submit = [this](std::function<void()> task) { return tasks_.Submit(std::move(task)); };
  if (askSkill_) {
    askSkill_->SetSendText(std::move(send));
    askSkill_->SetSendProgress(progress);
    askSkill_->SetSubmit(submit);
    return;
  }
  std::weak_ptr<skills::Registry> reg = registry_;
  // The tool list is built on each call from a weak hold on the registry, and is empty once the
  // registry is gone.
  auto skill = std::make_shared<skills::AskSkill>(logger_, std::move(send), [reg] {
    auto r = reg.lock();
    return r ? McpTools(*r) : std::vector<skills::McpToolDef>{};
  });
  if (!cfg_.MissionID.empty()) skill->SetMissionID(cfg_.MissionID);
  skill->SetSendProgress(progress);
  skill->SetSubmit(submit);
  // On failure askSkill_ stays empty, so the next call tries again with a new skill.
  if (auto st = registry_->Register(skill); !st) {
    logger_.warn("Failed to register ask skill", {F("error", st.error())});
    return;
  }
  askSkill_ = std::move(skill);
}

// The pointer is copied under the lock, and the callbacks are cleared outside it. The skill stays
// registered and remembered, so RegisterAskSkill can rebind it later.
void Client::DetachAskSkill() {
  std::shared_ptr<skills::AskSkill> ask;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ask = askSkill_;
  }
  if (!ask) return;
  ask->SetSendText(nullptr);
  ask->SetSendProgress(nullptr);
  ask->SetSubmit(nullptr);
}

std::shared_ptr<skills::AskSkill> Client::GetAskSkill() const {
  std::lock_guard<std::mutex> lk(mu_);
  return askSkill_;
}

// Returns true for both ask types even when the payload is invalid, since the message is consumed
// and logged. Any other type returns false.
bool Client::HandleAskMessage(std::string_view type, std::string_view text) {
  if (type == "runner.ask_progress") {
    auto j = jsonx::Parse(text);
    std::string ask_id;
    Status st;
    if (!j) {
      st = Fail(j.error());
    } else if (!j->is_object()) {
      st = Failf("json: cannot unmarshal {} into Go value of type client.askProgress", jsonx::KindName(*j));
    } else if (!ReadText(*j, "ask_id", &ask_id)) {
      st = Fail(FieldError("askProgress", "ask_id", "string", (*j)["ask_id"]));
    }
    if (!st) {
      logger_.warn("← runner.ask_progress: invalid JSON", {F("error", st.error())});
      return true;
    }
    // A missing ask_id reaches NotifyProgress as an empty id; with no skill the notice is dropped.
    if (auto ask = GetAskSkill()) ask->NotifyProgress(ask_id);
    logger_.debug("← runner.ask_progress", {F("ask_id", ask_id)});
    return true;
  }
  if (type == "runner.ask_response") {
    auto r = DecodeAskResponse(text);
    if (!r) {
      logger_.warn("← runner.ask_response: invalid JSON", {F("error", r.error())});
      return true;
    }
    if (auto ask = GetAskSkill()) ask->ResolveResponse(r->AskID, r->Answer, r->Rounds, r->Partial, r->ErrorText);
    return true;
  }
  return false;
}

}  // namespace ferrow::client
