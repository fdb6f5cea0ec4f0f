// The interpreter engine: wabt's interp, bound to the kernel and the WASI
// shim. wabt's headers build only as C++17, so this file is compiled as
// C++17 (see CMakeLists.txt) and nothing of wabt leaves it.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/engine.h"
#include "plugins/wasi.h"

#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace ferrow::plugins {
namespace {

namespace wi = wabt::interp;

// Guest instructions between two looks at the call's context: small enough
// that a cancelled call ends within milliseconds, large enough that the
// look costs nothing.
constexpr int kInstructionsPerSlice = 50000;

// Imports from this module resolve against hostFunctions(), kWasiModule imports against
// wasiFunctions(); resolveImport refuses any other module.
constexpr const char* kHostModule = "extism:host/env";

// wabt runs a function to its end in one go; stepping it in slices needs the
// thread's call set-up, which it keeps private. An explicit instantiation may
// name a private member; these tags carry the member pointers out.
template <typename Tag, typename Tag::type M>
struct Expose {
  // Found by argument-dependent lookup on the tag: after the explicit instantiations below,
  // Get(PushCallTag{}) returns the member pointer &wi::Thread::PushCall.
  friend typename Tag::type Get(Tag) { return M; }
};
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type Get(PushCallTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type Get(PopValuesTag);
};
// Access is not checked for names in the template arguments of an explicit instantiation; this is
// what lets these lines name the private PushCall and PopValues.
template struct Expose<PushCallTag, &wi::Thread::PushCall>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;

// --- the host functions ---

struct Binding {
  // Non-owning pointers to the instance's own kernel_ and wasi_, so a Binding is valid only while
  // its InterpInstance lives.
  Kernel* kernel;
  Wasi* wasi;
};

using HostCall = std::function<std::optional<wi::Value>(Binding&, const wi::Values&)>;

struct HostFn {
  // Compared exactly with the import's field name by findFn.
  const char* name;
  const char* params;   // one letter per value: i = i32, I = i64
  const char* results;  // the same
  // Gives the single result, or kNone for an empty result list; a host fault is found afterwards
  // through the kernel's trap, not through this value.
  HostCall call;
};

// Any letter other than 'I' becomes i32, so "iIi" gives (i32, i64, i32) and "" gives no types.
wi::ValueTypes typesOf(const char* letters) {
  wi::ValueTypes out;
  for (const char* p = letters; *p; ++p) out.push_back(*p == 'I' ? wabt::Type::I64 : wabt::Type::I32);
  return out;
}

// Read parameters by position; resolveImport has already matched the guest's signature to the
// letters, so each index holds the type read here.
uint32_t U32(const wi::Values& p, size_t i) { return p[i].Get<wi::u32>(); }
uint64_t U64(const wi::Values& p, size_t i) { return p[i].Get<wi::u64>(); }
// Wrap a host value as the i32 or i64 that the table's result letter declares.
std::optional<wi::Value> R32(uint32_t v) { return wi::Value::Make(static_cast<wi::u32>(v)); }
std::optional<wi::Value> R64(uint64_t v) { return wi::Value::Make(static_cast<wi::u64>(v)); }
// Returned by host functions with no result; the wrapper in buildParts then leaves the results
// untouched.
const std::optional<wi::Value> kNone;

// Built once on first use and kept for the process; findFn searches it linearly, so the order of
// entries does not matter.
const std::vector<HostFn>& hostFunctions() {
  static const std::vector<HostFn> fns = {
      {"alloc", "I", "I", [](Binding& b, const wi::Values& p) { return R64(b.kernel->Alloc(U64(p, 0))); }},
      {"free", "I", "", [](Binding& b, const wi::Values& p) { b.kernel->Free(U64(p, 0)); return kNone; }},
      {"length", "I", "I", [](Binding& b, const wi::Values& p) { return R64(b.kernel->Length(U64(p, 0))); }},
      {"length_unsafe", "I", "I",
       [](Binding& b, const wi::Values& p) { return R64(b.kernel->LengthUnsafe(U64(p, 0))); }},
      {"load_u8", "I", "i", [](Binding& b, const wi::Values& p) { return R32(b.kernel->LoadU8(U64(p, 0))); }},
      {"load_u64", "I", "I", [](Binding& b, const wi::Values& p) { return R64(b.kernel->LoadU64(U64(p, 0))); }},
      {"store_u8", "Ii", "",
       [](Binding& b, const wi::Values& p) { b.kernel->StoreU8(U64(p, 0), U32(p, 1)); return kNone; }},
      {"store_u64", "II", "",
       [](Binding& b, const wi::Values& p) { b.kernel->StoreU64(U64(p, 0), U64(p, 1)); return kNone; }},
      {"input_offset", "", "I", [](Binding& b, const wi::Values&) { return R64(b.kernel->InputOffset()); }},
      {"input_length", "", "I", [](Binding& b, const wi::Values&) { return R64(b.kernel->InputLength()); }},
      {"input_load_u8", "I", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.kernel->InputLoadU8(U64(p, 0))); }},
      {"input_load_u64", "I", "I",
       [](Binding& b, const wi::Values& p) { return R64(b.kernel->InputLoadU64(U64(p, 0))); }},
      {"output_set", "II", "",
       [](Binding& b, const wi::Values& p) { b.kernel->OutputSet(U64(p, 0), U64(p, 1)); return kNone; }},
      {"error_set", "I", "", [](Binding& b, const wi::Values& p) { b.kernel->ErrorSet(U64(p, 0)); return kNone; }},
      {"error_get", "", "I", [](Binding& b, const wi::Values&) { return R64(b.kernel->ErrorGet()); }},
      {"config_get", "I", "I", [](Binding& b, const wi::Values& p) { return R64(b.kernel->ConfigGet(U64(p, 0))); }},
      {"var_get", "I", "I", [](Binding& b, const wi::Values& p) { return R64(b.kernel->VarGet(U64(p, 0))); }},
      {"var_set", "II", "",
       [](Binding& b, const wi::Values& p) { b.kernel->VarSet(U64(p, 0), U64(p, 1)); return kNone; }},
      {"http_request", "II", "I",
       [](Binding& b, const wi::Values& p) { return R64(b.kernel->HttpRequest(U64(p, 0), U64(p, 1))); }},
      {"http_status_code", "", "i",
       [](Binding& b, const wi::Values&) { return R32(static_cast<uint32_t>(b.kernel->HttpStatusCode())); }},
      {"http_headers", "", "I", [](Binding& b, const wi::Values&) { return R64(b.kernel->HttpHeaders()); }},
      {"log_trace", "I", "",
       [](Binding& b, const wi::Values& p) { b.kernel->Log(LogLevel::kTrace, U64(p, 0)); return kNone; }},
      {"log_debug", "I", "",
       [](Binding& b, const wi::Values& p) { b.kernel->Log(LogLevel::kDebug, U64(p, 0)); return kNone; }},
      {"log_info", "I", "",
       [](Binding& b, const wi::Values& p) { b.kernel->Log(LogLevel::kInfo, U64(p, 0)); return kNone; }},
      {"log_warn", "I", "",
       [](Binding& b, const wi::Values& p) { b.kernel->Log(LogLevel::kWarn, U64(p, 0)); return kNone; }},
      {"log_error", "I", "",
       [](Binding& b, const wi::Values& p) { b.kernel->Log(LogLevel::kError, U64(p, 0)); return kNone; }},
      {"get_log_level", "", "i",
       [](Binding& b, const wi::Values&) { return R32(static_cast<uint32_t>(b.kernel->GetLogLevel())); }},
      {"reset", "", "", [](Binding& b, const wi::Values&) { b.kernel->Reset(); return kNone; }},
  };
  return fns;
}

// The WASI table: the implemented calls, then each name in no_file bound to a stub. It is built
// once on first use.
const std::vector<HostFn>& wasiFunctions() {
  static const std::vector<HostFn> fns = {
      {"args_get", "ii", "i", [](Binding& b, const wi::Values& p) { return R32(b.wasi->ArgsGet(U32(p, 0), U32(p, 1))); }},
      {"args_sizes_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->ArgsSizesGet(U32(p, 0), U32(p, 1))); }},
      {"environ_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->EnvironGet(U32(p, 0), U32(p, 1))); }},
      {"environ_sizes_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->EnvironSizesGet(U32(p, 0), U32(p, 1))); }},
      {"clock_res_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->ClockResGet(U32(p, 0), U32(p, 1))); }},
      {"clock_time_get", "iIi", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->ClockTimeGet(U32(p, 0), U64(p, 1), U32(p, 2))); }},
      {"fd_close", "i", "i", [](Binding& b, const wi::Values& p) { return R32(b.wasi->FdClose(U32(p, 0))); }},
      {"fd_fdstat_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->FdFdstatGet(U32(p, 0), U32(p, 1))); }},
      {"fd_fdstat_set_flags", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->FdFdstatSetFlags(U32(p, 0), U32(p, 1))); }},
      {"fd_prestat_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->FdPrestatGet(U32(p, 0), U32(p, 1))); }},
      {"fd_prestat_dir_name", "iii", "i",
       [](Binding& b, const wi::Values& p) {
         return R32(b.wasi->FdPrestatDirName(U32(p, 0), U32(p, 1), U32(p, 2)));
       }},
      {"fd_read", "iiii", "i",
       [](Binding& b, const wi::Values& p) {
         return R32(b.wasi->FdRead(U32(p, 0), U32(p, 1), U32(p, 2), U32(p, 3)));
       }},
      {"fd_seek", "iIii", "i",
       [](Binding& b, const wi::Values& p) {
         // The offset arrives as an unsigned i64 and is reinterpreted as signed so a seek can move
         // backwards; an all-ones value becomes -1.
         return R32(b.wasi->FdSeek(U32(p, 0), static_cast<int64_t>(U64(p, 1)), U32(p, 2), U32(p, 3)));
       }},
      {"fd_write", "iiii", "i",
       [](Binding& b, const wi::Values& p) {
         return R32(b.wasi->FdWrite(U32(p, 0), U32(p, 1), U32(p, 2), U32(p, 3)));
       }},
      {"poll_oneoff", "iiii", "i",
       [](Binding& b, const wi::Values& p) {
         return R32(b.wasi->PollOneoff(U32(p, 0), U32(p, 1), U32(p, 2), U32(p, 3)));
       }},
      {"proc_exit", "i", "", [](Binding& b, const wi::Values& p) { b.wasi->ProcExit(U32(p, 0)); return kNone; }},
      {"random_get", "ii", "i",
       [](Binding& b, const wi::Values& p) { return R32(b.wasi->RandomGet(U32(p, 0), U32(p, 1))); }},
      {"sched_yield", "", "i", [](Binding& b, const wi::Values&) { return R32(b.wasi->SchedYield()); }},
  };
  // Every stub returns whatever Wasi::NoSuchFile gives. The guest can link against these names and
  // gets an error result instead of a refused import.
  static const std::vector<HostFn> all = [] {
    std::vector<HostFn> v = fns;
    // Calls on descriptors that cannot exist in the closed box.
    const std::vector<std::pair<const char*, const char*>> no_file = {
        {"fd_advise", "iIIi"},
        {"fd_allocate", "iII"},
        {"fd_datasync", "i"},
        {"fd_fdstat_set_rights", "iII"},
        {"fd_filestat_get", "ii"},
        {"fd_filestat_set_size", "iI"},
        {"fd_filestat_set_times", "iIIi"},
        {"fd_pread", "iiiIi"},
        {"fd_pwrite", "iiiIi"},
        {"fd_readdir", "iiiIi"},
        {"fd_renumber", "ii"},
        {"fd_sync", "i"},
        {"fd_tell", "ii"},
        {"path_create_directory", "iii"},
        {"path_filestat_get", "iiiii"},
        {"path_filestat_set_times", "iiiiIIi"},
        {"path_link", "iiiiiii"},
        {"path_open", "iiiiiIIii"},
        {"path_readlink", "iiiiii"},
        {"path_remove_directory", "iii"},
        {"path_rename", "iiiiii"},
        {"path_symlink", "iiiii"},
        {"path_unlink_file", "iii"},
        {"sock_accept", "iii"},
        {"sock_recv", "iiiiii"},
        {"sock_send", "iiiii"},
        {"sock_shutdown", "ii"},
    };
    for (const auto& [name, params] : no_file) {
      // All stubs have an i32 result, and only their parameters differ. resolveImport still checks
      // the guest's declared type against these letters.
      v.push_back({name, params, "i", [](Binding& b, const wi::Values&) { return R32(b.wasi->NoSuchFile()); }});
    }
    return v;
  }();
  return all;
}

// Whole seconds print as seconds and anything else in milliseconds: 60000 ms gives "60s", 1500 ms
// gives "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Gives the first entry whose name matches, or nullptr, which resolveImport reports as an unknown
// import.
const HostFn* findFn(const std::vector<HostFn>& fns, const std::string& name) {
  for (const auto& f : fns) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Builds the signature text for error messages: params (i32, i64) and no results give "(i32, i64)
// -> ()".
std::string typeText(const wi::ValueTypes& params, const wi::ValueTypes& results) {
  auto list = [](const wi::ValueTypes& ts) {
    std::string s = "(";
    for (size_t i = 0; i < ts.size(); ++i) {
      if (i > 0) s += ", ";
      s += ts[i].GetName();
    }
    return s + ")";
  };
  return list(params) + " -> " + list(results);
}

// Puts the kind of a non-function import into the refusal text.
const char* kindName(wabt::ExternalKind k) {
  switch (k) {
    case wabt::ExternalKind::Func: return "function";
    case wabt::ExternalKind::Table: return "table";
    case wabt::ExternalKind::Memory: return "memory";
    case wabt::ExternalKind::Global: return "global";
    case wabt::ExternalKind::Tag: return "tag";
  }
  // Reached only for a value outside the listed enumerators.
  return "item";
}

// Which host function serves an import, or why none does.
Result<const HostFn*> resolveImport(const wi::ImportType& imp, bool wasi) {
  // The import's module and field, each quoted, for use in every message below.
  const std::string where = "\"" + imp.module + "\".\"" + imp.name + "\"";
  const HostFn* fn = nullptr;
  if (imp.module == kHostModule) {
    fn = findFn(hostFunctions(), imp.name);
  } else if (imp.module == kWasiModule) {
    // A WASI import without the wasi option gets a reason of its own instead of the generic
    // unknown-import text.
    if (!wasi) return Fail(Error("unknown import " + where + ": WASI is not available to this module"));
    fn = findFn(wasiFunctions(), imp.name);
  }
  // A matching name is not enough. A table, memory, global or tag import is refused too, even
  // under a known function name, and its kind goes into the message.
  if (fn == nullptr || imp.type->kind != wabt::ExternalKind::Func) {
    std::string what = imp.type->kind == wabt::ExternalKind::Func ? "" : std::string(" ") + kindName(imp.type->kind);
    return Fail(Error("unknown import" + what + " " + where + ": the host does not provide it"));
  }
  // The cast relies on the kind check just above.
  const auto* ft = static_cast<const wi::FuncType*>(imp.type.get());
  const wi::ValueTypes params = typesOf(fn->params), results = typesOf(fn->results);
  // Both lists must match exactly: a guest that declares alloc as (i32) -> (i64) gets an error
  // quoting both signatures.
  if (ft->params != params || ft->results != results) {
    return Fail(Error("import " + where + " has type " + typeText(ft->params, ft->results) + ", the host's is " +
                      typeText(params, results)));
  }
  return fn;
}

// --- module ---

class InterpModule final : public Module, public std::enable_shared_from_this<InterpModule> {
 public:
  // Holds only the decoded description. Each instance builds its own wabt store from a copy, so
  // one module can back many instances.
  InterpModule(std::string name, wi::ModuleDesc desc) : name_(std::move(name)), desc_(std::move(desc)) {}

  Result<std::unique_ptr<Instance>> Instantiate(const InstanceOptions& options) const override;
  const std::string& name() const override { return name_; }
  const wi::ModuleDesc& desc() const { return desc_; }

 private:
  std::string name_;
  wi::ModuleDesc desc_;
};

// --- instance ---

class InterpInstance final : public Instance {
 public:
  // kernel_ is built before wasi_, in member order, because wasi_ takes it. WASI reaches guest
  // memory through a callback on this object, because memory_ changes when the instance is
  // rebuilt.
  InterpInstance(std::shared_ptr<const InterpModule> module, const InstanceOptions& options)
      : module_(std::move(module)), options_(options), kernel_(options.limits, options.log), wasi_(kernel_) {
    kernel_.set_min_log_level(options.min_log_level);
    wasi_.set_memory(&InterpInstance::guestMemory, this);
  }
  ~InterpInstance() override { teardown(); }

  // A fresh store and instance of the module; on failure none is kept.
  Status Build();
  Result<std::string> Call(const Context& ctx, const std::string& export_name, std::string input) override;
  uint64_t bookkeeping_bytes() const override { return kernel_.bookkeeping_bytes(); }

 private:
  // Asked on every WASI access rather than stored, because Build and teardown replace memory_ and
  // memory.grow changes its size. Without a memory it gives an empty GuestMemory.
  static GuestMemory guestMemory(void* self) {
    auto* me = static_cast<InterpInstance*>(self);
    if (!me->memory_) return GuestMemory{};
    return GuestMemory{me->memory_->UnsafeData(), me->memory_->ByteSize()};
  }
  Status buildParts();
  // Releases references before the store. It also clears both flags, so a rebuilt instance runs
  // its start-up again.
  void teardown() {
    memory_.reset();
    instance_.reset();
    store_.reset();
    initialized_ = false;
    broken_ = false;
  }
  // Runs `ref`, a function taking no values, to its end or to the context's end.
  Result<wi::Values> run(const Context& ctx, wi::Ref ref);
  // The start function and "_initialize", once per instance.
  Result<std::string> initialize(const Context& ctx);
  Result<std::string> callExport(const Context& ctx, const std::string& export_name);
  std::optional<wi::Ref> exportedFunc(const std::string& name) const;

  std::shared_ptr<const InterpModule> module_;
  InstanceOptions options_;
  Kernel kernel_;
  Wasi wasi_;
  // Every host-function lambda captures this address, so it must stay put while the store lives.
  Binding binding_{&kernel_, &wasi_};

  // Declared in this order so that the references go before their store.
  std::unique_ptr<wi::Store> store_;
  wi::Instance::Ptr instance_;
  wi::Memory::Ptr memory_;
  // Index of the module's start function. It is taken out of the description so that wabt's
  // instantiation does not run it in one unsliced go.
  std::optional<wabt::Index> start_;
  // When the call under way must end, start-up included.
  std::chrono::steady_clock::time_point deadline_;
  // Set once the start function and _initialize have finished. broken_ records that the last run
  // stopped mid-way.
  bool initialized_ = false;
  bool broken_ = false;
};

Status InterpInstance::Build() {
  // Starts from nothing, so a rebuild never mixes the old store's parts with the new one's.
  teardown();
  // The references buildParts holds into the store are gone when it returns:
  // only then may a failure free the store.
  Status built = buildParts();
  if (!built) teardown();
  return built;
}

Status InterpInstance::buildParts() {
  // A copy, so the cap and the removed start apply to this instance alone and the shared module is
  // left as it was.
  wi::ModuleDesc desc = module_->desc();
  // Memories get the cap as their maximum.
  const uint64_t cap_pages = options_.memory_cap_bytes / kWasmPageBytes;
  for (auto& m : desc.memories) {
    auto& lim = m.type.limits;
    if (lim.is_64) return Fail(Error("64-bit memories are not supported"));
    // Too large an initial memory is refused while building, before any guest code runs.
    if (lim.initial > cap_pages) {
      return Fail(Error("module memory of " + std::to_string(lim.initial) + " pages exceeds the limit of " +
                        std::to_string(cap_pages) + " pages"));
    }
    // The lower of the module's maximum and the cap. A declared maximum of 100 pages stays 100
    // under a 4096-page cap, and a module with none gets 4096.
    lim.max = lim.has_max ? std::min<uint64_t>(lim.max, cap_pages) : cap_pages;
    lim.has_max = true;
  }
  // The start function runs on the first call, in slices like any call.
  start_.reset();
  // Only the first start entry is kept, and the list is emptied so wabt does not run it.
  if (!desc.starts.empty()) start_ = desc.starts.front().func_index;
  desc.starts.clear();

  store_ = std::make_unique<wi::Store>();
  wi::Module::Ptr module = wi::Module::New(*store_, std::move(desc));
  wi::RefVec imports;
  // Imports are bound in the module's declared order, the order Instantiate takes them in. The
  // first one that cannot be resolved fails the whole build.
  for (const auto& imp : module->import_types()) {
    auto fn = resolveImport(imp, options_.wasi);
    if (!fn) return Fail(fn.error());
    const HostFn* host = *fn;
    Binding* binding = &binding_;
    wi::Store* store = store_.get();
    // Captures the static table entry and pointers to this instance's binding and store, all of
    // which outlive the function object.
    auto func = wi::HostFunc::New(
        *store_, wi::FuncType(typesOf(host->params), typesOf(host->results)),
        [host, binding, store](wi::Thread&, const wi::Values& params, wi::Values& results,
                               wi::Trap::Ptr* out_trap) -> wabt::Result {
          std::optional<wi::Value> r = host->call(*binding, params);
          // Host functions report faults through the kernel, not their return value. A pending
          // kernel trap becomes a wabt trap with its message, so the run ends with
          // RunResult::Trap.
          if (const Trap* t = binding->kernel->trap()) {
            *out_trap = wi::Trap::New(*store, t->message);
            return wabt::Result::Error;
          }
          // With no result, `results` is left alone; otherwise the checked signature has exactly
          // one slot.
          if (r) results[0] = *r;
          return wabt::Result::Ok;
        });
    imports.push_back(func.ref());
  }
  wi::Trap::Ptr trap;
  instance_ = wi::Instance::Instantiate(*store_, module.ref(), imports, &trap);
  if (!instance_) {
    // A failure in wabt's own instantiation comes back through `trap` when wabt gave one.
    return Fail(Error(trap ? trap->message() : "instantiation failed"));
  }
  // The memory WASI calls see: the one exported as "memory", else the first.
  const auto& exports = module->export_types();
  // The memory exported as "memory" is preferred. Otherwise the instance's first memory is used,
  // and a module with no memory leaves memory_ null.
  for (size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name == "memory" && exports[i].type->kind == wabt::ExternalKind::Memory) {
      memory_ = store_->UnsafeGet<wi::Memory>(instance_->exports()[i]);
    }
  }
  if (!memory_ && !instance_->memories().empty()) {
    memory_ = store_->UnsafeGet<wi::Memory>(instance_->memories().front());
  }
  return {};
}

std::optional<wi::Ref> InterpInstance::exportedFunc(const std::string& name) const {
  // The matching index in export_types is also the index into the instance's exports. A
  // non-function export of that name is skipped, so nullopt covers it as well.
  wi::Module::Ptr module = store_->UnsafeGet<wi::Module>(instance_->module());
  const auto& exports = module->export_types();
  for (size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name == name && exports[i].type->kind == wabt::ExternalKind::Func) {
      return instance_->exports()[i];
    }
  }
  return std::nullopt;
}

Result<wi::Values> InterpInstance::run(const Context& ctx, wi::Ref ref) {
  wi::Func::Ptr func = store_->UnsafeGet<wi::Func>(ref);
  wi::Trap::Ptr trap;
  wi::Values results;
  // A host function that the guest re-exports runs straight through wabt; any failure marks the
  // instance for rebuilding.
  if (!store_->Is<wi::DefinedFunc>(ref)) {
    // A re-exported host function: nothing to step through.
    if (wabt::Failed(func->Call(*store_, {}, results, &trap))) {
      broken_ = true;
      return Fail(Error(trap ? trap->message() : "call failed"));
    }
    return results;
  }
  wi::DefinedFunc::Ptr defined = store_->UnsafeGet<wi::DefinedFunc>(ref);
  // A fresh thread for each run. PushCall sets up the frame without executing, and anything but a
  // trap from it counts as ready to step.
  wi::Thread thread(*store_);
  wi::RunResult r = (thread.*Get(PushCallTag{}))(*defined, &trap);
  if (r != wi::RunResult::Trap) r = wi::RunResult::Ok;
  while (r == wi::RunResult::Ok) {
    // Checked before every slice, the first one included, so an ended context or a past deadline
    // runs no guest code at all.
    if (ctx.done()) {
      broken_ = true;
      return Fail(ctx.err());
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      broken_ = true;
      return Fail(Error(ErrorKind::kDeadlineExceeded,
                        "plugin call exceeded its deadline of " + durationText(options_.call_deadline)));
    }
    // Run gives Ok when the slice ran out with instructions left, which keeps the loop going; a
    // Return, Trap or Exception ends it.
    r = thread.Run(kInstructionsPerSlice, &trap);
  }
  // Anything but a normal return leaves the guest mid-way, so the instance is marked for
  // rebuilding, even after an exit with code 0.
  if (r != wi::RunResult::Return) broken_ = true;
  if (r == wi::RunResult::Trap) {
    if (const Trap* t = kernel_.trap()) {
      // proc_exit(0) arrives as a kernel trap of kind kExit. It counts as success with no values,
      // which callExport reads as status 0.
      if (t->kind == Trap::Kind::kExit && t->exit_code == 0) return wi::Values{};
      return Fail(Error(t->message));
    }
    // A trap from wabt itself, such as an out-of-bounds access, carries wabt's message.
    return Fail(Error(trap ? trap->message() : "trap"));
  }
  if (r == wi::RunResult::Exception) return Fail(Error("uncaught exception"));
  (thread.*Get(PopValuesTag{}))(defined->type().results, &results);
  return results;
}

Result<std::string> InterpInstance::initialize(const Context& ctx) {
  // Start-up runs with empty input, so host calls made by the start function or _initialize see
  // none.
  kernel_.BeginCall("");
  if (start_) {
    // The start index is counted over the instance's functions, imports included, so a start
    // naming an imported host function reaches run's direct branch.
    auto r = run(ctx, instance_->funcs()[*start_]);
    if (!r) return Fail(r.error());
  }
  if (auto init = exportedFunc("_initialize")) {
    auto r = run(ctx, *init);
    if (!r) return Fail(r.error());
  }
  // Set only after both have succeeded. Call tears the instance down on failure, so the next call
  // rebuilds it and tries start-up again.
  initialized_ = true;
  return std::string();
}

Result<std::string> InterpInstance::callExport(const Context& ctx, const std::string& export_name) {
  auto ref = exportedFunc(export_name);
  if (!ref) return Fail(Error("export \"" + export_name + "\" not found"));
  wi::Func::Ptr func = store_->UnsafeGet<wi::Func>(*ref);
  const auto& type = func->type();
  // Two shapes are accepted, () -> () and () -> (i32); a function with no result reads as status
  // 0.
  const bool status_result = type.results.size() == 1 && type.results[0] == wabt::Type::I32;
  if (!type.params.empty() || !(type.results.empty() || status_result)) {
    return Fail(Error("export \"" + export_name + "\" has type " + typeText(type.params, type.results) +
                      ", expected () -> (i32)"));
  }
  auto results = run(ctx, *ref);
  // EndCall runs whether or not the run succeeded, and before the status is looked at.
  kernel_.EndCall();
  if (!results) return Fail(results.error());
  // The i32 is read as signed, so a guest returning -1 gets "plugin returned status -1" unless the
  // kernel holds an error text.
  const int32_t status = results->empty() ? 0 : static_cast<int32_t>((*results)[0].Get<wi::u32>());
  if (status != 0) {
    if (kernel_.error()) return Fail(Error(*kernel_.error()));
    return Fail(Error("plugin returned status " + std::to_string(status)));
  }
  // Status 0 gives the output that the kernel holds for this call.
  return kernel_.output();
}

Result<std::string> InterpInstance::Call(const Context& ctx, const std::string& export_name, std::string input) {
  // A context that has already ended fails before any build or guest code.
  if (ctx.done()) return Fail(ctx.err());
  // Saturating: a deadline too far to count is no deadline.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // room is the span left before the clock's maximum. A call_deadline at least that long becomes
  // time_point::max, so now plus the deadline cannot overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  deadline_ = options_.call_deadline >= room
                  ? Clock::time_point::max()
                  : now + std::chrono::duration_cast<Clock::duration>(options_.call_deadline);
  try {
    // No store means the first call or a broken last one; the instance is rebuilt from its module,
    // with fresh memory.
    if (!store_) {
      auto built = Build();
      if (!built) return Fail(built.error());
    }
    if (!initialized_) {
      auto init = initialize(ctx);
      if (!init) {
        // A failed start-up keeps nothing, so the next call rebuilds and retries.
        teardown();
        return Fail(init.error());
      }
    }
    // The input goes to the kernel only after start-up, whose BeginCall set it empty.
    kernel_.BeginCall(std::move(input));
    auto out = callExport(ctx, export_name);
    // A trap, an exit, a cancellation or a host fault leaves the guest
    // half-way: its next call starts from a fresh instance. A failure status
    // is the guest's own answer and keeps its state.
    if (!out && broken_) teardown();
    return out;
  } catch (const std::exception& e) {
    teardown();
    return Fail(Error(std::string("plugin host failure: ") + e.what()));
  }
}

Result<std::unique_ptr<Instance>> InterpModule::Instantiate(const InstanceOptions& options) const {
  try {
    // shared_from_this keeps the module alive as long as the instance. CompileModule creates
    // InterpModule through make_shared, which this call needs.
    auto inst = std::make_unique<InterpInstance>(shared_from_this(), options);
    auto built = inst->Build();
    // Building here reports import and memory errors to the caller at once; Call builds again only
    // after a teardown.
    if (!built) return Fail(built.error());
    return std::unique_ptr<Instance>(std::move(inst));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("plugin host failure: ") + e.what()));
  }
}

}  // namespace

// Decodes and validates once; the description is later copied into each instance's store.
Result<std::shared_ptr<const Module>> CompileModule(std::string_view bytes, std::string name) {
  try {
    wabt::Features features;
    // Default features, stopping at the first error, with errors in custom sections not counted as
    // failures.
    wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                                    /*fail_on_custom_section_error=*/false);
    wabt::Errors errors;
    wi::ModuleDesc desc;
    if (wabt::Failed(wi::ReadBinaryInterp(name, bytes.data(), bytes.size(), options, &errors, &desc))) {
      std::string msg = "invalid module";
      // Each wabt error is appended after "invalid module", each one after ": ".
      for (const auto& e : errors) msg += ": " + e.message;
      return Fail(Error(ErrorKind::kInvalidArgument, msg));
    }
    return std::shared_ptr<const Module>(std::make_shared<InterpModule>(std::move(name), std::move(desc)));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("plugin host failure: ") + e.what()));
  }
}

}  // namespace ferrow::plugins
