#include "config/config.h"

namespace ferrow::config {

std::shared_ptr<TokenHolder> NewTokenHolder(std::string token) {
  return std::make_shared<TokenHolder>(std::move(token));
}

}  // namespace ferrow::config
