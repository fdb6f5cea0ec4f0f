/*
 * Loads WebAssembly plug-ins from files and keeps them in a table keyed by the name each one
 * reports in its manifest. LoadFromFile compiles and instantiates the module, calls its "manifest"
 * export under a timeout, decodes the answer with ParseManifest, and only then stores the plug-in.
 * Execute looks the name up under the table's shared lock, encodes the arguments as JSON, waits
 * for that plug-in's own timed lock while watching the caller's context, and calls the manifest's
 * entry point. A name can be found only after a load of it has succeeded.
 */
#include "plugins/runtime.h"

#include <cstdlib>

#include "base/fs.h"

namespace ferrow::plugins {
namespace {

// How often a call waiting for its plug-in's lock looks at its context.
constexpr std::chrono::milliseconds kLockPoll{20};

// Trace and debug both map to the logger's debug level; the return after the switch covers values
// outside the enum.
log::Level levelOf(LogLevel l) {
  switch (l) {
    case LogLevel::kTrace:
    case LogLevel::kDebug: return log::Level::kDebug;
    case LogLevel::kInfo: return log::Level::kInfo;
    case LogLevel::kWarn: return log::Level::kWarn;
    case LogLevel::kError: return log::Level::kError;
  }
  return log::Level::kInfo;
}

// A missing or null key gives an empty text rather than an error; any other non-string fails and
// names the kind it found, e.g. {"name": 3}.
Result<std::string> textField(const json& obj, const char* key) {
  const json* v = jsonx::Find(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Failf("cannot use {} as the text of \"{}\"", jsonx::KindName(*v), key);
  }
  return v->get<std::string>();
}

}  // namespace

// A trailing slash is dropped, so TMPDIR "/var/tmp/" gives "/var/tmp/ferrow-plugins"; a lone "/"
// is kept, giving "//ferrow-plugins".
std::string PluginCacheDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/ferrow-plugins";
}

// The text "null" yields a manifest with every text empty and no schema; all four text fields are
// checked before any is assigned, so a bad field returns no partial manifest.
Result<PluginManifest> ParseManifest(std::string_view text) {
  auto v = jsonx::Parse(text);
  if (!v) return Fail(v.error());
  PluginManifest m;
  if (v->is_null()) return m;
  if (!v->is_object()) return Failf("cannot use {} as a plugin manifest", jsonx::KindName(*v));
  auto name = textField(*v, "name");
  if (!name) return Fail(name.error());
  auto description = textField(*v, "description");
  if (!description) return Fail(description.error());
  auto version = textField(*v, "version");
  if (!version) return Fail(version.error());
  auto entry = textField(*v, "entry_point");
  if (!entry) return Fail(entry.error());
  m.Name = *name;
  m.Description = *description;
  m.Version = *version;
  m.EntryPoint = *entry;
  if (const json* s = jsonx::Find(*v, "schema"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return Failf("cannot use {} as the object of \"schema\"", jsonx::KindName(*s));
    m.Schema = *s;
  }
  return m;
}

PluginRuntime::PluginRuntime(log::Logger logger, std::string cache_dir, PluginRuntimeOptions options)
    : logger_(std::move(logger)), cacheDir_(std::move(cache_dir)), options_(options) {}

std::shared_ptr<PluginRuntime> NewPluginRuntime(log::Logger logger, PluginRuntimeOptions options) {
  std::string dir = PluginCacheDir();
  (void)fs::MkdirAll(dir, 0755);  // nothing is written there; a failure changes nothing
  return std::make_shared<PluginRuntime>(std::move(logger), std::move(dir), options);
}

Status PluginRuntime::LoadFromFile(const std::string& path) {
  auto module = CompileModuleFile(path);
  if (!module) return Fail(Wrap(module.error(), "failed to create plugin"));

  InstanceOptions opts;
  opts.wasi = false;
  opts.memory_cap_bytes = options_.memory_cap_bytes;
  // The guest's own log lines; its name is known once the manifest is read,
  // so they carry the file.
  log::Logger logger = logger_;
  // The guest is asked for debug lines only when the host logger would show them; otherwise it
  // starts at info.
  opts.min_log_level = logger_.enabled(log::Level::kDebug) ? LogLevel::kDebug : LogLevel::kInfo;
  // The closure holds its own copies of the logger and path.
  opts.log = [logger, path](LogLevel level, std::string_view text) {
    logger.write(levelOf(level), "Plugin log", {log::F("path", path), log::F("message", text)},
                 log::Logger::Loc::current());
  };
  auto inst = (*module)->Instantiate(opts);
  if (!inst) return Fail(Wrap(inst.error(), "failed to create plugin"));

  // Any failure from here down returns before the table is touched, so a bad plug-in leaves
  // earlier loads in place.
  Context ctx = Context().with_timeout(options_.manifest_timeout);
  auto out = (*inst)->Call(ctx, "manifest", "");
  ctx.cancel();  // ends the deadline's timer entry
  if (!out) return Fail(Wrap(out.error(), "failed to get plugin manifest"));
  auto manifest = ParseManifest(*out);
  if (!manifest) return Fail(Wrap(manifest.error(), "failed to parse plugin manifest"));

  LoadedPlugin p;
  p.Name = manifest->Name;
  p.Description = manifest->Description;
  p.Version = manifest->Version;
  p.Schema = manifest->Schema;
  p.EntryPoint = manifest->EntryPoint;
  // The instance goes into a shared PluginInstance, so every copy of this LoadedPlugin shares the
  // one instance and its lock.
  p.plugin = std::make_shared<PluginInstance>();
  p.plugin->instance = std::move(*inst);
  {
    std::unique_lock lk(mu_);
    // A plug-in already stored under this name is replaced; its instance stays alive as long as
    // any copy handed out by GetPlugin or Execute still holds it.
    plugins_[p.Name] = p;
  }
  logger_.info("✅ Loaded plugin", {log::F("name", p.Name), log::F("version", p.Version)});
  return {};
}

std::vector<PluginManifest> PluginRuntime::ListPlugins() const {
  std::shared_lock lk(mu_);
  std::vector<PluginManifest> out;
  out.reserve(plugins_.size());
  for (const auto& [name, p] : plugins_) {
    // Entries come out in name order, since the table is a std::map.
    out.push_back(PluginManifest{p.Name, p.Description, p.Version, p.Schema, p.EntryPoint});
  }
  return out;
}

Result<LoadedPlugin> PluginRuntime::GetPlugin(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = plugins_.find(name);
  if (it == plugins_.end()) return Failf("plugin not found: {}", name);
  return it->second;
}

Result<std::string> PluginRuntime::Execute(const Context& ctx, const std::string& name, const json& args) const {
  LoadedPlugin p;
  {
    std::shared_lock lk(mu_);
    auto it = plugins_.find(name);
    if (it == plugins_.end()) return Failf("plugin not found: {}", name);
    // The entry is copied and the table lock released before the call, so a long call never blocks
    // loads or lookups.
    p = it->second;
  }
  // `json` keeps its keys sorted, and the writer never fails.
  std::string input = jsonx::Marshal(args);

  std::unique_lock lk(p.plugin->mu, std::defer_lock);
  // The plug-in's lock is retried every 20 ms; once the context is done, the call returns its
  // error without running. A context that is already done does not stop the call if the lock is
  // free at the first try.
  while (!lk.try_lock_for(kLockPoll)) {
    if (ctx.done()) return Fail(Wrap(ctx.err(), "plugin execution failed"));
  }
  // The same context goes into the call, so it can also end a call that is already running.
  auto out = p.plugin->instance->Call(ctx, p.EntryPoint, std::move(input));
  if (!out) return Fail(Wrap(out.error(), "plugin execution failed"));
  return out;
}

}  // namespace ferrow::plugins
