/*
 * Implements upload_artifact. It reads a local file, through the mission's overlay or worktree
 * view when the request has one, and refuses a regular file over the size limit before reading it.
 * It takes the content type from the path and bytes, and gives the bytes to the shared artifact
 * upload with the current token. The reply lists the artifact's URI, IDs, title, size and type.
 */
#include "skills/upload_artifact.h"

#include "base/fs.h"
#include "base/path.h"
#include "skills/artifact_upload.h"
#include "skills/mime.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {
namespace {


// The last element of a path, trailing slashes ignored.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Examples: "a/b/" trims to "a/b" and gives "b"; "///" trims to "/" and gives "/"; "" gives ".";
  // "file" with no slash is returned whole.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::shared_ptr<Skill> NewUploadArtifactSkill(log::Logger logger, std::string server_url,
                                              std::shared_ptr<config::TokenHolder> auth_token) {
  return std::make_shared<UploadArtifactSkill>(std::move(logger), std::move(server_url), std::move(auth_token));
}

std::string UploadArtifactSkill::Description() const {
  return "Upload a local file as an artifact to the mission. The file is uploaded to S3 and an artifact is created "
         "in the mission ydoc, visible in real-time. The mission is determined from the JWT.";
}

json UploadArtifactSkill::Schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"path", Property("string", "Local file path to upload")},
                {"title", Property("string", "Title for the artifact (defaults to filename if not provided)")}}},
              {"required", {"path"}}};
}

Result<Blocks> UploadArtifactSkill::Execute(const Context& ctx, const Args& args) {
  std::string mission_id = getStringParam(args, "mission_id");
  std::string path = getStringParam(args, "path");
  std::string title = getStringParam(args, "title");
  // mission_id is taken from the arguments, beside path; both must be non-empty.
  if (mission_id.empty() || path.empty()) return Failf("mission_id and path are required");

  auto read_fail = [&](const Error& e) { return Fail(Wrap(e, "failed to read file " + path)); };
  // Under an overlay or a worktree the file is the mission's: read in its
  // view (fs::View), a link that leads out of it refused.
  const auto view = ViewFromContext(ctx);
  std::string at = path;
  if (view) {
    // The view is given an absolute path, so a relative one is first made absolute against the
    // process's working directory.
    auto abs = path::Abs(path);
    if (!abs) return read_fail(abs.error());
    at = *abs;
  }
  auto st = view ? view->Stat(at) : fs::Stat(at);
  if (!st) return read_fail(st.error());
  // Only a regular file's size is checked from stat; other kinds go straight to the read.
  if (S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > kMaxArtifactBytes)
    return read_fail(Errorf("file larger than {} bytes", kMaxArtifactBytes));
  auto data = view ? view->ReadFile(at) : fs::ReadFile(at);
  if (!data) return read_fail(data.error());

  // Name and type come from the path as given, not the absolute one used for reading.
  std::string name = BaseName(path);
  std::string type = ContentTypeFor(path, *data);
  if (title.empty()) title = name;
  // With no token holder the upload gets an empty token.
  auto info = UploadBytesAsArtifact(ctx, logger_, serverURL_, authToken_ ? authToken_->Get() : std::string(),
                                    mission_id, name, *data, type, title);
  if (!info) return Fail(Wrap(info.error(), "artifact upload failed"));
  return TextResult(fmt::format(
      "✅ Uploaded {} as artifact\n  • Artifact URI: {}\n  • Artifact ID: {}\n  • File ID: {}\n  • Title: {}\n  • "
      "Size: {} bytes\n  • Content-Type: {}",
      name, info->URI, info->ArtifactID, info->FileID, title, info->FileSize, type));
}

}  // namespace ferrow::skills
