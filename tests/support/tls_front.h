#pragma once
// A TLS front for a local plain server: a test's stand-in for a platform
// behind TLS. It makes its own certificate with the openssl command (for
// 127.0.0.1 and no other name), accepts TLS on 127.0.0.1 and carries each
// connection's bytes to and from the server behind it, on a thread of its
// own.
//
//   auto front = TlsFront::Start(hub_port, dir);   null (and a test failure)
//                                                  when it cannot start
//   front->port()        where it listens
//   front->cert_file()   its certificate (PEM), to trust it

#include <memory>
#include <string>

namespace ferrow::testing {

class TlsFront {
 public:
  static std::unique_ptr<TlsFront> Start(int backend_port, const std::string& dir);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const;
  const std::string& cert_file() const;

  struct Impl;

 private:
  explicit TlsFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrow::testing
