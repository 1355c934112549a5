/*
 * Holds the allowed origins as an immutable list that is replaced whole, so a lookup sees either
 * the old list or the new one.
 */
#include "libtorrent-webui/src/server/request_services.hpp"

#include <algorithm>

#include "libtorrent-webui/src/server/cors_origins.hpp"

namespace velmora {

request_services::request_services()
    : origins_(std::make_shared<std::vector<std::string> const>(default_allowed_origins())) {}

void request_services::set_allowed_origins(std::vector<std::string> origins) {
  auto next = std::make_shared<std::vector<std::string> const>(std::move(origins));
  std::lock_guard lock(origins_mutex_);
  origins_ = std::move(next);
}

bool request_services::is_allowed_origin(std::string_view origin) const {
  std::shared_ptr<std::vector<std::string> const> list;
  {
    std::lock_guard lock(origins_mutex_);
    // The copied pointer keeps this list alive during the search, which runs without the lock.
    list = origins_;
  }
  return std::find(list->begin(), list->end(), origin) != list->end();
}

}  // namespace velmora
