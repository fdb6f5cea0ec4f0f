#include "overlay/init.h"

#include "sandbox/child.h"
#include "sandbox/landlock.h"
#include "sandbox/sandbox.h"

namespace ferrow::overlay {
namespace {
constexpr const char* kPrefix = "overlay init";
// A writable place: the view, the temporary directory.
constexpr uint64_t kAll = sandbox::landlock::kAbi3Rights;
}  // namespace

Status ApplyLandlockRaw(const sandbox::PinnedDir& view) {
  // The project's rights go to the view itself (bound over the project
  // directory), never to whatever a path names by now.
  std::vector<sandbox::ChildRule> rows = {{view.path(), kAll, view.fd()}, {sandbox::TempDir(), kAll}};
  for (auto& r : sandbox::SystemRows()) rows.push_back(std::move(r));
  for (auto& r : sandbox::DeviceRows(true)) rows.push_back(std::move(r));
  return sandbox::ApplyChildRules(rows);
}

void ExecInit(int argc, char** argv) {
  sandbox::InitArgs a = sandbox::ParseInitArgs(kPrefix, argc, argv);
  sandbox::MakeMountsPrivate(kPrefix);
  sandbox::PinnedDir view = sandbox::PinView(kPrefix, a);
  sandbox::PinnedDir project = sandbox::OpenTarget(kPrefix, "bind mount", a.b, a.a, true);
  sandbox::Bind(kPrefix, "bind mount", view, project);
  sandbox::CoverManagerRoots(kPrefix, sandbox::ShowsView(a) ? &view : nullptr);
  sandbox::CoverOwnDirs(kPrefix, a);
  sandbox::EnterConfineExec(kPrefix, a.a, view, [&] { return ApplyLandlockRaw(view); }, a.command);
}

}  // namespace ferrow::overlay
