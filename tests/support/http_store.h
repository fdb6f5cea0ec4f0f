#pragma once
// A static download store on 127.0.0.1 (a free port): plain HTTP/1.1, one
// request per connection, answers set per path. An answer can be cut short
// after some bytes of its body: the connection is then closed (a truncated
// body) or left open without sending more until the store stops (a stalled
// download). Paths without an answer get 404.
//
// Thread rules: `Set` and `Requests` are safe from any thread while the
// store runs; the destructor stops it, releasing stalled connections, and
// joins every thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ferrow::testing {

struct StoreAnswer {
  int status = 200;
  std::string body;
  enum class Cut { kNone, kClose, kStall };
  Cut cut = Cut::kNone;
  size_t cut_at = 0;  // bytes of `body` sent before the cut
  std::string content_type{};  // sent as Content-Type when not empty
  std::string location{};      // sent as Location when not empty
};

// One request as the store received it (header names in lower case).
struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;
  std::string body;
};

class HttpStore {
 public:
  HttpStore();
  ~HttpStore();
  HttpStore(const HttpStore&) = delete;
  HttpStore& operator=(const HttpStore&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base() const;
  void Set(const std::string& path, StoreAnswer answer);
  // Requests seen for `path` so far.
  int Requests(const std::string& path) const;
  // Every request so far, in arrival order.
  std::vector<SeenRequest> Seen() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ferrow::testing
