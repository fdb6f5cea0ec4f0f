#include "overlay/init.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/gotext.h"
#include "sandbox/child.h"
#include "sandbox/sandbox.h"

namespace ferrow::overlay {
namespace {
constexpr const char* kPrefix = "overlay init";
constexpr uint64_t kAll = 0x7fff;
}  // namespace

Status ApplyLandlockRaw(const std::string& project_dir) {
  std::vector<sandbox::ChildRule> rows = {{project_dir, kAll}, {sandbox::TempDir(), kAll}};
  for (auto& r : sandbox::SystemRows()) rows.push_back(std::move(r));
  for (auto& r : sandbox::DeviceRows(true)) rows.push_back(std::move(r));
  return sandbox::ApplyChildRules(rows);
}

void ExecInit(int argc, char** argv) {
  using sandbox::Die;
  sandbox::InitArgs a = sandbox::ParseInitArgs(kPrefix, argc, argv);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die(kPrefix, "make mounts private: " + gotext::ErrnoText(errno));
  }
  if (::mount(a.b.c_str(), a.a.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Die(kPrefix, fmt::format("bind mount {} -> {}: {}", a.b, a.a, gotext::ErrnoText(errno)));
  }
  if (::chdir(a.a.c_str()) != 0) Die(kPrefix, "chdir: " + gotext::ErrnoText(errno));
  if (auto s = ApplyLandlockRaw(a.a); !s) {
    std::string line = fmt::format("{}: landlock (non-fatal): {}\n", kPrefix, s.error().message());
    ssize_t r = ::write(2, line.data(), line.size());
    (void)r;
  }
  sandbox::LookupAndExec(kPrefix, a.command);
}

}  // namespace ferrow::overlay
