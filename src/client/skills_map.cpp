#include <vector>

#include "client/client.h"

namespace ferrow::client {

namespace {

// One tool object: {"arguments", "description", "name"}, each argument
// described as "<type> (required|optional) - <description>".
json ToolObject(const std::string& name, const skills::Skill& s) {
  json args = json::object();
  json schema = s.Schema();
  std::vector<std::string> required;
  if (schema.is_object()) {
    if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (r.is_string()) required.push_back(r.get<std::string>());
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [param, p] : props->items()) {
        if (!p.is_object()) continue;
        std::string type = "string";
        if (auto t = p.find("type"); t != p.end() && t->is_string()) type = t->get<std::string>();
        std::string desc;
        if (auto d = p.find("description"); d != p.end() && d->is_string()) desc = d->get<std::string>();
        bool req = std::find(required.begin(), required.end(), param) != required.end();
        args[param] = type + " (" + (req ? "required" : "optional") + ") - " + desc;
      }
    }
  }
  return json{{"name", name}, {"description", s.Description()}, {"arguments", std::move(args)}};
}

}  // namespace

json Client::BuildSkillsMap() const {
  json out = json::object();
  std::vector<std::string> keys;
  for (const auto& s : registry_->List()) {
    if (auto* g = dynamic_cast<const skills::Groupable*>(s.get())) {
      std::string key = g->SkillGroup();
      auto it = out.find(key);
      if (it == out.end()) {
        keys.push_back(key);
        out[key] = json{{"tools", json::array()}};
      }
      out[key]["tools"].push_back(ToolObject(g->ToolName(), *s));
    } else {
      std::string key = s->Name();
      if (!out.contains(key)) keys.push_back(key);
      out[key] = json{{"tools", json::array({ToolObject(key, *s)})}};
    }
  }
  logger_.info("📦 Built skills map", {log::F("skills", keys), log::F("total_skills", keys.size())});
  return out;
}

void Client::Close() {
  CloseScopes();
  runStops();
}

}  // namespace ferrow::client
