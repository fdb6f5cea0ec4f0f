#pragma once
// A Client that writes to an in-memory connection and logs JSON at debug
// level into a memory sink: the set-up of the tests that hand the client
// frames and read back what it writes and logs.
//
//   MemoryClient mc(cfg, [](skills::Registry& reg, const log::Logger& logger) {
//     reg.Register(skills::NewEchoSkill(logger));
//   });
//   mc.client->HandleBinaryMessage(ctx, frame);
//   mc.conn->written();  mc.log->find("...");

#include <functional>
#include <memory>

#include "base/log.h"
#include "client/client.h"
#include "client/conn.h"
#include "skills/registry.h"
#include "support/memory_conn.h"

namespace ferrow::testing {

struct MemoryClient {
  // Registers the test's skills before the client is built.
  using AddSkills = std::function<void(skills::Registry& registry, const log::Logger& logger)>;

  explicit MemoryClient(config::Config cfg = {}, const AddSkills& add = {},
                        ExecutorOptions tasks = client::Client::DefaultTaskOptions()) {
    auto registry = skills::NewRegistry(logger);
    if (add) add(*registry, logger);
    client = std::make_shared<client::Client>(logger, std::move(cfg), registry, std::move(tasks));
    client->SetConn(std::make_shared<client::connWrapper>(conn));
  }

  std::shared_ptr<log::MemorySink> log = std::make_shared<log::MemorySink>();
  log::Logger logger{log::Format::kJSON, log::Level::kDebug, log->sink()};
  std::shared_ptr<MemoryConnection> conn = std::make_shared<MemoryConnection>();
  std::shared_ptr<client::Client> client;
};

}  // namespace ferrow::testing
