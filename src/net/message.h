#pragma once
// One whole WebSocket message, as every link of the process carries it.

#include <string>

namespace ferrow::net {

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kBinary;
  std::string data;
};

}  // namespace ferrow::net
