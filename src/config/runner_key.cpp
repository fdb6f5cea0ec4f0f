// Runner keys: a fixed prefix and 32 bytes from the secure random source.

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "base/text.h"
#include "config/config.h"

namespace ferrow::config {
namespace {

constexpr size_t kRunnerKeyBytes = 32;

}  // namespace

std::string generateRunnerKey() {
  unsigned char buf[kRunnerKeyBytes];
  // The kernel's source, first: it needs no set-up, where OpenSSL's
  // generator would load its configuration and providers (about 2 MiB
  // resident for the life of the process) for 32 bytes. OpenSSL's stays for
  // a kernel without getrandom(2).
  if (!KernelRandom(buf, sizeof buf) && RAND_bytes(buf, sizeof buf) != 1) {
    // A credential from a weak source would be worse than no runner at all.
    std::fputs("fatal: no secure random source for the runner key\n", stderr);
    std::abort();
  }
  std::string key(kRunnerKeyPrefix);
  key += text::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  return key;
}

}  // namespace ferrow::config
