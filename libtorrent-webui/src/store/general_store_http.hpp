#pragma once
// The "/store" face of the general store: the web UI reads, writes and
// deletes rows of the table `store` by path with GET, PUT/POST and DELETE.
// The key is the whole request path, "/store" prefix included; the prefix
// matches in any letter case and needs no "/" after it. Reading needs the
// file-data right; writing and deleting change what every account's web UI
// loads, so they need the settings right.
#include <cstdint>

#include "libtorrent-webui/src/server/http_handler.hpp"

namespace velmora {

class general_store;

class general_store_http : public http_handler {
 public:
  // Bodies above this size are refused (413) before anything is read.
  static constexpr std::uint64_t max_body_size = 1u << 20;
  // The data of all "/store" rows together stays at or below this; a write
  // that would pass it is refused (413) and stores nothing.
  static constexpr std::uint64_t default_total_size = 16u << 20;

  // Uses the store's authentication object and logger; the store must
  // outlive the handler.
  explicit general_store_http(general_store& store, std::uint64_t total_size = default_total_size);

  bool handle_http(velmora::http_request& req) override;

 private:
  void get(velmora::http_request& req);
  void put(velmora::http_request& req);
  void remove(velmora::http_request& req);

  general_store& store_;
  std::uint64_t const total_size_;
};

}  // namespace velmora
