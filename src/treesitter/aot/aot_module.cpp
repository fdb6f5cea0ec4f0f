/*
 * Hosts the ahead-of-time translated tree-sitter symbols WebAssembly module as a plug-in module.
 * The extern "C" functions are the module's imports: each forwards to the instance's Kernel or
 * Wasi, turns a thrown exception into a kernel fault, and traps out of the guest if the kernel
 * recorded a trap. AotInstance owns the kernel, the WASI shim and the module instance. It
 * instantiates under a memory cap, runs _initialize once before the first export call, and reads
 * results from the kernel. NewAotModule checks the given bytes against the translated module's
 * size, sets up the runtime once per process, and returns a module that builds a fresh AotInstance
 * on each Instantiate.
 */
#include "treesitter/aot/aot_module.h"

#include <cstring>
#include <mutex>

#include "plugins/kernel.h"
#include "plugins/wasi.h"
#include "treesitter/aot/wasm_rt_ext.h"
#include "treesitter/symbols.h"
#include "tree_sitter_symbols.h"

// The host sides of the module's two import modules.
struct Z_extismZ3AhostZ2Fenv_instance_t {
  // AotInstance's constructor points this at its own kernel; the generated code passes the struct
  // back into every import.
  ferrow::plugins::Kernel* kernel;
};
// Holds the kernel as well, so the WASI imports can run the same trap check.
struct Z_wasi_snapshot_preview1_instance_t {
  ferrow::plugins::Wasi* wasi;
  ferrow::plugins::Kernel* kernel;
};

extern "C" {
// Read by the generated code: where the data segments are copied from.
const unsigned char* ferrow_tss_module_bytes = nullptr;
// NewAotModule accepts only bytes of exactly this length.
extern const unsigned long ferrow_tss_module_size;
const unsigned char* ferrow_tss_gz_data(size_t* size);
}

namespace {

using ferrow::plugins::Kernel;

// A host call that recorded a trap ends the guest's call here. No object
// with a destructor may be alive in the calling frame.
inline void checkTrap(Kernel* k) {
  if (k->trap()) wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

}  // namespace

// Runs one kernel call for an import. The try block closes before checkTrap, so no C++ object is
// alive when it traps. r starts at 0, and that is what is returned if the call throws and no trap
// follows.
#define ENV(ret, name, call)                            \
  do {                                                  \
    Kernel* k = env->kernel;                            \
    ret r = 0;                                          \
    try {                                               \
      r = call;                                         \
    } catch (...) {                                     \
      k->Fault("host function " name " failed");        \
    }                                                   \
    checkTrap(k);                                       \
    return r;                                           \
  } while (0)

// The same guard for imports that return nothing.
#define ENV_VOID(name, stmt)                     \
  do {                                           \
    Kernel* k = env->kernel;                     \
    try {                                        \
      stmt;                                      \
    } catch (...) {                              \
      k->Fault("host function " name " failed"); \
    }                                            \
    checkTrap(k);                                \
  } while (0)

extern "C" {

u64 Z_extismZ3AhostZ2FenvZ_alloc(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 n) { ENV(u64, "alloc", k->Alloc(n)); }
void Z_extismZ3AhostZ2FenvZ_error_set(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 off) {
  ENV_VOID("error_set", k->ErrorSet(off));
}
u64 Z_extismZ3AhostZ2FenvZ_input_length(Z_extismZ3AhostZ2Fenv_instance_t* env) {
  ENV(u64, "input_length", k->InputLength());
}
u64 Z_extismZ3AhostZ2FenvZ_input_load_u64(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 off) {
  ENV(u64, "input_load_u64", k->InputLoadU64(off));
}
u32 Z_extismZ3AhostZ2FenvZ_input_load_u8(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 off) {
  ENV(u32, "input_load_u8", k->InputLoadU8(off));
}
void Z_extismZ3AhostZ2FenvZ_output_set(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 off, u64 n) {
  ENV_VOID("output_set", k->OutputSet(off, n));
}
void Z_extismZ3AhostZ2FenvZ_store_u64(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 off, u64 v) {
  ENV_VOID("store_u64", k->StoreU64(off, v));
}
void Z_extismZ3AhostZ2FenvZ_store_u8(Z_extismZ3AhostZ2Fenv_instance_t* env, u64 off, u32 v) {
  ENV_VOID("store_u8", k->StoreU8(off, v));
}

// The WASI side holds the same kernel, so its calls share the guard above.
#define WASI(name, call)     \
  do {                       \
    auto* w = env->wasi;     \
    ENV(u32, name, call);    \
  } while (0)

// Each WASI import returns the shim's u32 result code to the guest.
u32 Z_wasi_snapshot_preview1Z_clock_time_get(Z_wasi_snapshot_preview1_instance_t* env, u32 id, u64 prec, u32 out) {
  WASI("clock_time_get", w->ClockTimeGet(id, prec, out));
}
u32 Z_wasi_snapshot_preview1Z_environ_get(Z_wasi_snapshot_preview1_instance_t* env, u32 a, u32 b) {
  WASI("environ_get", w->EnvironGet(a, b));
}
u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(Z_wasi_snapshot_preview1_instance_t* env, u32 a, u32 b) {
  WASI("environ_sizes_get", w->EnvironSizesGet(a, b));
}
u32 Z_wasi_snapshot_preview1Z_fd_close(Z_wasi_snapshot_preview1_instance_t* env, u32 fd) {
  WASI("fd_close", w->FdClose(fd));
}
u32 Z_wasi_snapshot_preview1Z_fd_fdstat_get(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u32 out) {
  WASI("fd_fdstat_get", w->FdFdstatGet(fd, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_fdstat_set_flags(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u32 flags) {
  WASI("fd_fdstat_set_flags", w->FdFdstatSetFlags(fd, flags));
}
u32 Z_wasi_snapshot_preview1Z_fd_prestat_dir_name(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u32 p, u32 n) {
  WASI("fd_prestat_dir_name", w->FdPrestatDirName(fd, p, n));
}
u32 Z_wasi_snapshot_preview1Z_fd_prestat_get(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u32 out) {
  WASI("fd_prestat_get", w->FdPrestatGet(fd, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_read(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u32 iovs, u32 n, u32 out) {
  WASI("fd_read", w->FdRead(fd, iovs, n, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_seek(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u64 off, u32 whence,
                                        u32 out) {
  // The guest passes the offset as an unsigned 64-bit value; the cast gives back the signed offset
  // WASI defines.
  WASI("fd_seek", w->FdSeek(fd, static_cast<int64_t>(off), whence, out));
}
u32 Z_wasi_snapshot_preview1Z_fd_write(Z_wasi_snapshot_preview1_instance_t* env, u32 fd, u32 iovs, u32 n, u32 out) {
  WASI("fd_write", w->FdWrite(fd, iovs, n, out));
}
// proc_exit is written out by hand because it returns nothing and must trap whether or not
// ProcExit threw.
void Z_wasi_snapshot_preview1Z_proc_exit(Z_wasi_snapshot_preview1_instance_t* env, u32 code) {
  Kernel* k = env->kernel;
  try {
    env->wasi->ProcExit(code);
  } catch (...) {
    k->Fault("host function proc_exit failed");
  }
  // proc_exit does not return: the shim recorded an exit trap.
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}

}  // extern "C"

namespace ferrow::treesitter {
namespace {

using plugins::Instance;
using plugins::InstanceOptions;

// One instance of the translated module with its own kernel, WASI shim and linear memory; calls
// share status_ and the kernel's call state, so one instance serves one call at a time.
class AotInstance : public Instance {
 public:
  // kernel_ is declared before wasi_, so it is built first and can be handed to it; the memory
  // callback reads inst_'s memory on every use, so WASI sees it after it grows.
  explicit AotInstance(const InstanceOptions& o) : kernel_(o.limits, o.log), wasi_(kernel_) {
    kernel_.set_min_log_level(o.min_log_level);
    env_.kernel = &kernel_;
    wasi_env_.wasi = &wasi_;
    wasi_env_.kernel = &kernel_;
    wasi_.set_memory(
        [](void* user) {
          auto* self = static_cast<AotInstance*>(user);
          return plugins::GuestMemory{self->inst_.w2c_memory.data, self->inst_.w2c_memory.size};
        },
        this);
  }
  ~AotInstance() override {
    if (made_) Z_tree_sitter_symbols_free(&inst_);
  }

  Result<void> Make(uint64_t cap_bytes) {
    cap_bytes_ = cap_bytes;
    // With 64 KiB pages a 16 MiB cap gives 256 pages; any cap above 4 GiB is held at 65536, the
    // most a 32-bit memory has; a cap under one page gives 0.
    uint64_t pages = cap_bytes / plugins::kWasmPageBytes;
    ferrow_wasm_set_memory_cap(static_cast<uint32_t>(std::min<uint64_t>(pages, 65536)));
    made_ = true;  // freeing a half-made instance is safe: its parts start empty
    (void)ferrow_wasm_take_grow_refused();
    int trap = ferrow_wasm_try(
        &inst_.w2c_memory,
        [](void* self) {
          auto* me = static_cast<AotInstance*>(self);
          Z_tree_sitter_symbols_instantiate(&me->inst_, &me->env_, &me->wasi_env_);
        },
        this);
    // A trap during instantiation is put down to memory: to address space if a grow was refused,
    // else to the page cap.
    if (trap != 0) {
      if (ferrow_wasm_take_grow_refused() != 0) {
        return Fail(Error(ErrorKind::kResourceExhausted, "no address space left for the module's memory"));
      }
      return Fail(Error("module memory exceeds the limit of " + std::to_string(pages) + " pages"));
    }
    return {};
  }

  // Picks a captureless entry that stores the export's status, runs _initialize once with empty
  // input, then runs the entry on the input; a non-zero status reports the guest's error if it set
  // one, else the number.
  Result<std::string> Call(const Context& ctx, const std::string& export_name, std::string input) override {
    if (ctx.done()) return Fail(ctx.err());
    // A trap leaves the guest mid-call, so once broken_ is set every later call is refused.
    if (broken_) return Fail(Error("plugin instance is no longer usable after a trap"));
    void (*entry)(void*) = nullptr;
    if (export_name == "execute") {
      entry = [](void* self) {
        auto* me = static_cast<AotInstance*>(self);
        me->status_ = static_cast<int32_t>(Z_tree_sitter_symbolsZ_execute(&me->inst_));
      };
    } else if (export_name == "manifest") {
      entry = [](void* self) {
        auto* me = static_cast<AotInstance*>(self);
        me->status_ = static_cast<int32_t>(Z_tree_sitter_symbolsZ_manifest(&me->inst_));
      };
    } else {
      return Fail(Error("export \"" + export_name + "\" not found"));
    }
    // If _initialize traps, run has set broken_, so initialized_ staying false never leads to a
    // retry.
    if (!initialized_) {
      kernel_.BeginCall("");
      if (auto r = run([](void* self) { Z_tree_sitter_symbolsZ__initialize(&static_cast<AotInstance*>(self)->inst_); });
          !r) {
        return Fail(r.error());
      }
      initialized_ = true;
    }
    // BeginCall gives the input to the kernel, where the guest reads it through input_length and
    // the input_load imports.
    kernel_.BeginCall(std::move(input));
    status_ = 0;
    auto r = run(entry);
    // EndCall runs whether or not the entry trapped, before the result is looked at.
    kernel_.EndCall();
    if (!r) return Fail(r.error());
    if (status_ != 0) {
      if (kernel_.error()) return Fail(Error(*kernel_.error()));
      return Fail(Error("plugin returned status " + std::to_string(status_)));
    }
    // The result is the output the kernel holds after the call.
    return kernel_.output();
  }

  uint64_t bookkeeping_bytes() const override { return kernel_.bookkeeping_bytes(); }

 private:
  // Runs fn under ferrow_wasm_try and maps a trap to an error. A refused grow with no host trap
  // becomes resource exhaustion, and a host exit with code 0 counts as success. Any other host
  // trap gives its message, and anything else gives the runtime's trap text.
  Result<void> run(void (*fn)(void*)) {
    (void)ferrow_wasm_take_grow_refused();
    int trap = ferrow_wasm_try(&inst_.w2c_memory, fn, this);
    const bool refused = ferrow_wasm_take_grow_refused() != 0;
    if (trap == 0) return {};
    broken_ = true;
    // The guest's allocator gives up by trapping once its memory may not
    // grow: say what ran out rather than how the guest ended.
    if (refused && !kernel_.trap()) {
      return Fail(Error(ErrorKind::kResourceExhausted,
                        "the module needs more memory than its limit of " + std::to_string(cap_bytes_ >> 20) + " MiB"));
    }
    if (const plugins::Trap* t = kernel_.trap()) {
      // An exit with code 0 still leaves broken_ set, so the instance serves no further call.
      if (t->kind == plugins::Trap::Kind::kExit && t->exit_code == 0) return {};
      return Fail(Error(t->message));
    }
    return Fail(Error(wasm_rt_strerror(static_cast<wasm_rt_trap_t>(trap))));
  }

  Kernel kernel_;
  plugins::Wasi wasi_;
  Z_extismZ3AhostZ2Fenv_instance_t env_{};
  Z_wasi_snapshot_preview1_instance_t wasi_env_{};
  Z_tree_sitter_symbols_instance_t inst_{};
  uint64_t cap_bytes_ = 0;
  bool made_ = false;
  bool initialized_ = false;
  bool broken_ = false;
  // Written by the entry functions, which reach the instance only through the void* they are
  // given.
  int32_t status_ = 0;
};

class AotModule : public plugins::Module {
 public:
  // Each call builds a separate instance; if Make fails it is destroyed here, and the destructor
  // frees what instantiation made.
  Result<std::unique_ptr<Instance>> Instantiate(const InstanceOptions& options) const override {
    auto inst = std::make_unique<AotInstance>(options);
    if (auto r = inst->Make(options.memory_cap_bytes); !r) return Fail(r.error());
    return std::unique_ptr<Instance>(std::move(inst));
  }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "tree-sitter-symbols";
};

}  // namespace

Result<std::shared_ptr<const plugins::Module>> NewAotModule(std::string_view bytes) {
  // A size mismatch is refused before any setup; contents are compared only below.
  if (bytes.size() != ferrow_tss_module_size) {
    return Failf("the module's {} bytes are not those of the translated module ({} bytes)", bytes.size(),
                 ferrow_tss_module_size);
  }
  // Runtime and module setup happen once per process, and the first caller's buffer becomes the
  // data-segment source, so it must outlive every instance.
  static std::once_flag once;
  std::call_once(once, [&] {
    wasm_rt_init();
    Z_tree_sitter_symbols_init_module();
    ferrow_tss_module_bytes = reinterpret_cast<const unsigned char*>(bytes.data());
  });
  // A later call with another buffer is accepted only if its bytes equal the first; the first
  // buffer stays in use either way.
  if (ferrow_tss_module_bytes != reinterpret_cast<const unsigned char*>(bytes.data()) &&
      std::memcmp(ferrow_tss_module_bytes, bytes.data(), bytes.size()) != 0) {
    return Failf("the translated module was set up with other bytes");
  }
  return std::shared_ptr<const plugins::Module>(std::make_shared<AotModule>());
}

void UseBuiltinModule() {
  size_t n = 0;
  const unsigned char* gz = ferrow_tss_gz_data(&n);
  // The embedded gz bytes and their length are registered together with NewAotModule as the
  // factory.
  SetBuiltinModule(BuiltinModule{std::string_view(reinterpret_cast<const char*>(gz), n), &NewAotModule});
}

}  // namespace ferrow::treesitter
