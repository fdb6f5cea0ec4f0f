// JSON-RPC messages to the byte, for both the language-server and the MCP
// clients: key order, ids, absent and explicit-null params, escapes.
#include "base/jsonrpc.h"

#include <gtest/gtest.h>

namespace ferrow::jsonrpc {
namespace {

TEST(JsonRpc, MessagesToTheByte) {
  struct Case {
    std::string got, want;
  } cases[] = {
      // A map's keys come out sorted, with the writer's escapes.
      {Encode(7, "tools/call", json{{"name", "echo"}, {"arguments", {{"b", 1}, {"a", "<&>"}}}}),
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"a":"\u003c\u0026\u003e","b":1},"name":"echo"}})"},
      {Encode(1, "tools/list", json::object()), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"},
      // Null params and no id: a notification without params.
      {Encode(std::nullopt, "notifications/initialized"), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {Encode(INT64_MAX, "m", json()), R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"m"})"},
      {Encode(-3, "a\"b", json::array({1})), R"({"jsonrpc":"2.0","id":-3,"method":"a\"b","params":[1]})"},
      // Encoded params go in as they are: their order, an explicit null.
      {EncodeRaw(3, "callHierarchy/incomingCalls", R"({"item":{"z":1,"a":2}})"),
       R"({"jsonrpc":"2.0","id":3,"method":"callHierarchy/incomingCalls","params":{"item":{"z":1,"a":2}}})"},
      {EncodeRaw(2, "shutdown", std::nullopt), R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})"},
      {EncodeRaw(std::nullopt, "exit", "null"), R"({"jsonrpc":"2.0","method":"exit","params":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace ferrow::jsonrpc
