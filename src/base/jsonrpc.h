#pragma once
// JSON-RPC 2.0 messages as the runner sends them to the servers it drives
// (language servers, MCP servers): one encoder, keys in the order
// "jsonrpc", "id", "method", "params".
//
// --- Interface ---
//   jsonrpc::Encode(id, method, params)     a request (with `id`) or a
//                                           notification (without); "params"
//                                           left out when null
//   jsonrpc::EncodeRaw(id, method, params)  the same with params already
//                                           encoded, left out when absent

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ferrow::jsonrpc {

// {"jsonrpc":"2.0","id":N,"method":...,"params":...}, params written by
// jsonx; null params leave "params" out.
std::string Encode(std::optional<int64_t> id, std::string_view method, const json& params = json());
// The same with `params` JSON text already encoded (records whose keys keep
// their own order, an explicit null).
std::string EncodeRaw(std::optional<int64_t> id, std::string_view method, std::optional<std::string_view> params);

}  // namespace ferrow::jsonrpc
