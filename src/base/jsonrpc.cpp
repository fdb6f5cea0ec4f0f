/*
 * Builds JSON-RPC messages by concatenation, without a JSON tree. Head writes the shared prefix
 * and escapes the method with AppendString; Encode and EncodeRaw then add the params and the
 * closing brace.
 */
#include "base/jsonrpc.h"

namespace ferrow::jsonrpc {

namespace {

// {"jsonrpc":"2.0","id":N,"method":"...": the message up to its params.
std::string Head(std::optional<int64_t> id, std::string_view method, size_t more) {
  std::string out;
  // 64 bytes cover the fixed keys and the id; Encode passes 0 for `more` because its params length
  // is not known ahead of writing.
  out.reserve(64 + method.size() + more);
  out += R"({"jsonrpc":"2.0")";
  if (id) {
    out += R"(,"id":)";
    out += std::to_string(*id);
  }
  out += R"(,"method":)";
  jsonx::AppendString(out, method);
  return out;
}

}  // namespace

std::string EncodeRaw(std::optional<int64_t> id, std::string_view method, std::optional<std::string_view> params) {
  std::string out = Head(id, method, params ? params->size() : 0);
  if (params) {
    out += R"(,"params":)";
    // Raw params are inserted verbatim and are not checked as JSON.
    out += *params;
  }
  out += '}';
  return out;
}

std::string Encode(std::optional<int64_t> id, std::string_view method, const json& params) {
  std::string out = Head(id, method, 0);
  if (!params.is_null()) {
    out += R"(,"params":)";
    jsonx::Append(out, params);
  }
  out += '}';
  return out;
}

}  // namespace ferrow::jsonrpc
