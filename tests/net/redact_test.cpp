/*
 * Checks RedactURL against a table of inputs and expected outputs. Each case must lose every token
 * query parameter, including a percent-escaped spelling of its name and repeated ones, and any
 * user-info before the host, while the rest of the address is kept.
 */
#include "net/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::net {
namespace {

TEST(RedactURL, DropsTokenAndUserInfo) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"wss://hub.example.com/ws/runner?token=abc", "wss://hub.example.com/ws/runner"},
      {"ws://u:pw@h:8000/ws/missions/m?client_type=runner&token=abc&client_id=7",
       "ws://h:8000/ws/missions/m?client_type=runner&client_id=7"},
      {"wss://u:pw@h:1/ws/runner?token=s3cret&a=1", "wss://h:1/ws/runner?a=1"},
      {"ws://h/?tok%65n=abc&x=1", "ws://h/?x=1"},
      {"ws://h/?token=a&token=b", "ws://h/"},
      {"ws://h", "ws://h"},
      {"ws:///ws/runner?token=abc", "ws:///ws/runner"},
      {"h:8000/path@x?token=t", "h:8000/path@x"},
      {"ws://a@b@h/p#frag", "ws://h/p#frag"},
      {"ws://u:pw@bad host/x?token=s3cret", "ws://bad host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferrow::net
