#pragma once
// The extractor module translated ahead of time (wasm2c), as a plug-in
// engine Module: the same exports, imports bound to the plug-in Kernel and
// WASI shim, a fresh linear memory per instance.
//
// --- Interface ---
//   NewAotModule(bytes)   the module whose translation is linked in; `bytes`
//                         are its .wasm bytes (the data segments are copied
//                         from them at every instantiation), kept alive by
//                         the caller for the life of the process
//
// Calls run natively: a cancelled context is seen before a call starts and
// at every host call, not inside the guest's own loops (the extractor has
// none that outlast one parse). Each instance's memory reserves 8 GiB of
// address space (see wasm_rt.c) and uses what the guest grows it to.
//
// Thread-safety: as plugins::Module: instances are independent.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "plugins/engine.h"

namespace ferrow::treesitter {

Result<std::shared_ptr<const plugins::Module>> NewAotModule(std::string_view bytes);

// Installs the embedded module and its translation as the extractor's
// built-in module (see symbols.h). Called once at start-up.
void UseBuiltinModule();

}  // namespace ferrow::treesitter
