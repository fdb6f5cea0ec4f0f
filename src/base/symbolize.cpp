#include "base/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace ferrow {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return out;
}

// The program's file, opened before the sandbox (KeepExecutableOpen).
std::atomic<int> g_exe_fd{-1};
char g_exe_path[4096];

int FindElf(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** file_name, Elf** elfp) {
  int fd = g_exe_fd.load();
  if (fd >= 0 && name != nullptr && std::strcmp(name, g_exe_path) == 0) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      *file_name = ::strdup(name);
      *elfp = nullptr;
      return copy;  // libdwfl closes it
    }
  }
  return dwfl_linux_proc_find_elf(mod, userdata, name, base, file_name, elfp);
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = FindElf,
    // Separate debug files by build id below /usr/lib/debug only: the
    // standard lookup would ask a debuginfod server (DEBUGINFOD_URLS, loading
    // its client and libcurl) in the middle of writing an error's log line.
    .find_debuginfo = dwfl_build_id_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

}  // namespace

void KeepExecutableOpen() {
  if (g_exe_fd.load() >= 0) return;
  ssize_t n = ::readlink("/proc/self/exe", g_exe_path, sizeof g_exe_path - 1);
  if (n <= 0) return;
  g_exe_path[n] = 0;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) g_exe_fd.store(fd);
}

struct Symbolizer::Impl {
  Dwfl* dwfl = nullptr;
};

Symbolizer::Symbolizer() : impl_(std::make_unique<Impl>()) {
  impl_->dwfl = dwfl_begin(&kCallbacks);
  if (impl_->dwfl == nullptr) return;
  // The module layout from the maps alone: the live-process report also
  // reads /proc/self/auxv, which a non-dumpable process of an ordinary user
  // may not open (it is then root's), and names would be lost.
  FILE* maps = std::fopen("/proc/self/maps", "re");
  int reported = maps != nullptr ? dwfl_linux_proc_maps_report(impl_->dwfl, maps) : -1;
  if (maps != nullptr) std::fclose(maps);
  if (reported != 0 || dwfl_report_end(impl_->dwfl, nullptr, nullptr) != 0) {
    dwfl_end(impl_->dwfl);
    impl_->dwfl = nullptr;
  }
}

Symbolizer::~Symbolizer() {
  if (impl_->dwfl != nullptr) dwfl_end(impl_->dwfl);
}

Symbol Symbolizer::Lookup(uintptr_t pc, bool return_address) {
  Symbol s;
  Dwarf_Addr addr = return_address && pc > 0 ? pc - 1 : pc;
  Dwfl_Module* mod = impl_->dwfl != nullptr ? dwfl_addrmodule(impl_->dwfl, addr) : nullptr;
  if (mod == nullptr) {
    // Outside what the maps listed at start (an object loaded since): the
    // dynamic symbol table still names exported functions.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0) {
      if (info.dli_fname) s.object = info.dli_fname;
      s.object_start = reinterpret_cast<uintptr_t>(info.dli_fbase);
      if (info.dli_sname != nullptr) {
        s.function = Demangle(info.dli_sname);
        s.offset = pc - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else {
        s.offset = pc - s.object_start;
      }
    }
    return s;
  }
  Dwarf_Addr start = 0, end = 0;
  const char* mname = dwfl_module_info(mod, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
  if (mname != nullptr) s.object = mname;
  s.object_start = start;
  s.object_end = end;
  GElf_Off off = 0;
  GElf_Sym sym;
  if (const char* name = dwfl_module_addrinfo(mod, addr, &off, &sym, nullptr, nullptr, nullptr); name != nullptr) {
    s.function = Demangle(name);
    s.offset = pc - (addr - off);
  } else {
    s.offset = pc - start;
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr); line != nullptr) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr); file != nullptr) {
      s.file = file;
      s.line = lineno;
    }
  }
  return s;
}

std::string FormatFrame(const Symbol& s, uintptr_t pc) {
  std::string out;
  if (!s.function.empty()) {
    out = fmt::format("{}+{:#x}", s.function, s.offset);
  } else {
    out = fmt::format("{:#x}", pc);
  }
  if (!s.file.empty()) out += fmt::format(" {}:{}", s.file, s.line);
  if (!s.object.empty()) {
    out += s.function.empty() ? fmt::format(" ({}+{:#x})", s.object, pc - s.object_start) : fmt::format(" ({})", s.object);
  }
  return out;
}

std::string CurrentStack(std::string_view skip_prefix) {
  constexpr int kMaxFrames = 48;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  static std::mutex mu;
  static Symbolizer* sym = nullptr;  // kept to the end of the process
  std::lock_guard lk(mu);
  if (sym == nullptr) sym = new Symbolizer();
  std::vector<Symbol> syms;
  syms.reserve(n);
  for (int i = 0; i < n; ++i) syms.push_back(sym->Lookup(reinterpret_cast<uintptr_t>(frames[i]), true));
  auto is = [&](int i, std::string_view prefix) { return std::string_view(syms[i].function).starts_with(prefix); };
  // The innermost frames are the unwinder's (a sanitizer's interceptor among
  // them), this function's and then the caller's own: the stack starts past
  // them.
  std::string_view own = skip_prefix.empty() ? std::string_view("ferrow::CurrentStack") : skip_prefix;
  int start = 0;
  while (start < n && !is(start, own)) ++start;
  if (start == n) start = 0;
  while (start < n && (is(start, own) || is(start, "ferrow::CurrentStack"))) ++start;
  std::string out;
  for (int i = start; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += FormatFrame(syms[i], reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

}  // namespace ferrow
