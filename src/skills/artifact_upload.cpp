/*
 * Uploads an in-memory byte buffer as a mission artifact in three HTTP steps: a presign POST to
 * the platform, a PUT of the bytes to the signed URL it returns, and a complete POST that reports
 * size and title and returns the artifact's record. Each step ends the upload on a transport
 * error, an unexpected status or an undecodable answer, wrapping the error with that step's name.
 * The bearer header is built once and reused for both platform calls. All three calls share one
 * option set that caps every answer body at kMaxAnswerBytes.
 */
#include "skills/artifact_upload.h"

#include "base/json.h"
#include "base/http.h"

namespace ferrow::skills {
namespace {

struct PresignResponse {
  std::string FileID, PresignedURL, S3Key;
};

// A member that is a string, or empty.
std::string Str(const json& j, const char* key) {
  // A missing key and a non-string value both give an empty string; for example {"file_id": 7}
  // yields "".
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<json> DecodeObject(const std::string& body) {
  // The third argument turns off exceptions, so malformed text comes back as a discarded value
  // instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Failf("invalid JSON answer");
  // Arrays and scalars are refused here, so the lookups in Str only ever run on objects.
  if (!j.is_object()) return Failf("JSON answer is not an object");
  return j;
}

}  // namespace

Result<std::string> BearerHeader(const std::string& token) {
  // A CR or LF would end the header line early and start another one, so such a token is refused
  // before any request is built.
  if (token.find_first_of("\r\n") != std::string::npos) return Failf("token holds a line break");
  return "Bearer " + token;
}

Result<ArtifactInfo> UploadBytesAsArtifact(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                                           const std::string& auth_token, const std::string& mission_id,
                                           const std::string& filename, std::string_view data,
                                           const std::string& content_type, const std::string& title) {
  // Checked before any network call; filename, content type and title are not checked.
  if (server_url.empty() || auth_token.empty() || mission_id.empty())
    return Failf("serverURL, authToken and missionID are required for artifact upload");
  http::CallOptions opts;
  opts.max_body = kMaxAnswerBytes;

  // Presign.
  auto bearer = BearerHeader(auth_token);
  if (!bearer) return Fail(Wrap(bearer.error(), "presign request build failed"));
  std::string presign_body = jsonx::Marshal(json{{"content_type", content_type}, {"filename", filename}});
  http::Request pre{"POST", server_url + "/api/missions/" + mission_id + "/artifacts/presign",
                    {{"Authorization", *bearer}, {"Content-Type", "application/json"}}, presign_body};
  auto pr = http::Call(ctx, pre, opts);
  if (!pr) return Fail(Wrap(pr.error().err, "presign request failed"));
  // Only exactly 200 is accepted; the error text carries the body, already bounded by max_body.
  if (pr->status != 200) return Failf("presign returned {}: {}", pr->status, pr->body);
  auto pj = DecodeObject(pr->body);
  if (!pj) return Fail(Wrap(pj.error(), "presign response decode failed"));
  // Fields are not checked for presence here; an absent presigned URL becomes empty and fails the
  // scheme check below.
  PresignResponse presign{Str(*pj, "file_id"), Str(*pj, "presigned_url"), Str(*pj, "s3_key")};
  logger.debug("Artifact presign OK", {log::F("file_id", presign.FileID), log::F("s3_key", presign.S3Key)});

  // Store: the signed address carries its own credentials; ours stay home.
  std::string_view url = presign.PresignedURL;
  // Only http and https addresses are used; an empty URL or another scheme fails before any PUT is
  // sent.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return Failf("s3 put request build failed: unsupported protocol scheme in presigned URL");
  // No Authorization header is sent to the signed address; the data is copied into the request
  // body.
  http::Request put{"PUT", presign.PresignedURL, {{"Content-Type", content_type}}, std::string(data)};
  auto sr = http::Call(ctx, put, opts);
  if (!sr) return Fail(Wrap(sr.error().err, "s3 put failed"));
  // Unlike the two platform calls, which need exactly 200, any 2xx status counts as stored.
  if (sr->status < 200 || sr->status > 299) return Failf("s3 put returned {}: {}", sr->status, sr->body);
  logger.debug("Artifact S3 upload OK", {log::F("bytes", static_cast<int64_t>(data.size()))});

  // Complete.
  const std::string& t = title.empty() ? filename : title;
  std::string complete_body = jsonx::Marshal(json{{"file_size", static_cast<int64_t>(data.size())}, {"title", t}});
  http::Request done{"POST", server_url + "/api/missions/" + mission_id + "/artifacts/" + presign.FileID + "/complete",
                     {{"Authorization", *bearer}, {"Content-Type", "application/json"}}, complete_body};
  auto cr = http::Call(ctx, done, opts);
  if (!cr) return Fail(Wrap(cr.error().err, "complete request failed"));
  if (cr->status != 200) return Failf("complete returned {}: {}", cr->status, cr->body);
  auto cj = DecodeObject(cr->body);
  if (!cj) return Fail(Wrap(cj.error(), "complete response decode failed"));
  // FileSize starts at 0 and is set only when the answer's file_size is an integer; a fractional
  // or text value leaves 0.
  ArtifactInfo info{Str(*cj, "artifact_id"), Str(*cj, "file_id"), Str(*cj, "uri"), Str(*cj, "content_type"),
                    Str(*cj, "title"), 0};
  if (auto it = cj->find("file_size"); it != cj->end() && it->is_number_integer()) info.FileSize = it->get<int64_t>();
  logger.info("Artifact upload complete", {log::F("artifact_id", info.ArtifactID), log::F("uri", info.URI),
                                           log::F("bytes", static_cast<int64_t>(data.size()))});
  return info;
}

}  // namespace ferrow::skills
