#pragma once
// The WebAssembly engine behind plug-ins and the symbol extractor: an
// interpreter, with the host functions of "extism:host/env" bound to a
// Kernel and, on request, "wasi_snapshot_preview1" bound to the WASI shim.
//
// --- Interface ---
//   CompileModule(bytes, name)      decode and validate a module once; the
//                                   result is immutable and may be shared
//   CompileModuleFile(path)         the same from a file
//   module->Instantiate(options)    a live instance: its imports are bound
//                                   (any other import refuses the module), its
//                                   memory capped, its start function and
//                                   "_initialize" run on the first call
//   instance->Call(ctx, export, input)
//                                   runs an export () -> i32 with the input;
//                                   the output when it returns 0, else an error
//                                   holding the guest's error text
//   CallOnce(ctx, module, export, input, options)
//                                   one fresh instance for one call
//   CallModuleFile(ctx, path, export, input)
//                                   the symbol extractor's road for a module
//                                   file: compiled once per path, a fresh
//                                   instance with WASI for every call
//
// A call runs in slices of guest instructions and checks `ctx` between them:
// a cancelled context ends even a guest that never returns, within
// milliseconds, with the context's error; past the options' call_deadline it
// ends with "plugin call exceeded its deadline of ...". memory.grow past the cap fails (the
// guest sees -1). A guest trap, an exit, a cancellation or a host fault ends
// the call with an error and leaves the instance to be rebuilt from its
// module at the next call (its memory then starts anew); a non-zero status
// keeps it as it is.
//
// This header compiles as C++17 too: the interpreter's own headers do not
// build as C++20, so its binding sits in a translation unit of its own.
//
// Thread-safety: a Module is safe to share. An Instance serves one call at a
// time; callers serialise its calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/kernel.h"

namespace ferrow::plugins {

inline constexpr uint64_t kWasmPageBytes = 65536;

// The longest one call of an export may run, the instance's start-up
// included, whatever its context allows.
inline constexpr std::chrono::milliseconds kCallDeadline{std::chrono::seconds(60)};

struct InstanceOptions {
  // Binds "wasi_snapshot_preview1"; without it a module importing WASI is
  // refused.
  bool wasi = false;
  // The most linear memory the guest may have; the module's own maximum
  // applies when it is lower. A module whose initial memory is larger is
  // refused.
  uint64_t memory_cap_bytes = uint64_t{256} << 20;
  KernelLimits limits;
  // The guest's log calls and standard output.
  LogFn log;
  LogLevel min_log_level = LogLevel::kInfo;
  std::chrono::milliseconds call_deadline = kCallDeadline;
};

class Instance {
 public:
  virtual ~Instance() = default;
  virtual Result<std::string> Call(const Context& ctx, const std::string& export_name, std::string input) = 0;
  // The host memory the instance's allocator keeps beside the guest's arena.
  virtual uint64_t bookkeeping_bytes() const = 0;
};

class Module {
 public:
  virtual ~Module() = default;
  // Fails when an import is not offered (naming it) or the memory does not
  // fit the cap.
  virtual Result<std::unique_ptr<Instance>> Instantiate(const InstanceOptions& options) const = 0;
  virtual const std::string& name() const = 0;
};

Result<std::shared_ptr<const Module>> CompileModule(std::string_view bytes, std::string name);
Result<std::shared_ptr<const Module>> CompileModuleFile(const std::string& path);

Result<std::string> CallOnce(const Context& ctx, const Module& module, const std::string& export_name,
                             std::string input, const InstanceOptions& options);

// Linear memory of the symbol extractor run from a file.
inline constexpr uint64_t kExtractorMemoryCap = uint64_t{1} << 30;

// Runs `export_name` of the module file at `path` with WASI enabled, in an
// instance of its own that ends with the call. The compiled module of the
// last path is kept for the next call (a changed file is not noticed).
// Errors: the file's read error, "invalid module: ...", the instance's and
// the call's errors as Instance::Call gives them.
Result<std::string> CallModuleFile(const Context& ctx, const std::string& path, const std::string& export_name,
                                   std::string input);

}  // namespace ferrow::plugins
