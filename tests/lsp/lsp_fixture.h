#pragma once
// Shared pieces of the language-server tests: the scripted fake server and
// a logger that keeps its lines.

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "lsp/client.h"
#include "support/interop.h"

namespace ferrow::lsp::testing {

inline std::string FakeServerScript() {
  return path::Clean(ferrow::testing::InteropDir() + "/../lsp/fake_lsp_server.mjs");
}

inline ServerConfig FakeServer(const std::string& mode) { return ServerConfig{"node", {FakeServerScript(), mode}, "python"}; }

// Short durations for tests.
inline ClientTimeouts ShortTimeouts() {
  ClientTimeouts t;
  t.initialize = std::chrono::milliseconds(10'000);
  t.shutdown = std::chrono::milliseconds(1'000);
  t.exit_wait = std::chrono::milliseconds(1'000);
  t.diagnostics = std::chrono::milliseconds(1'500);
  t.diagnostics_poll = std::chrono::milliseconds(20);
  return t;
}

// Set FERROW_LSP_TEST_LOG to see the exchange on standard error.
struct Logs {
  log::MemorySink sink;
  log::Logger logger{log::Format::kJSON, log::Level::kDebug,
                     std::getenv("FERROW_LSP_TEST_LOG") ? log::StderrSink() : sink.sink()};
};

}  // namespace ferrow::lsp::testing
