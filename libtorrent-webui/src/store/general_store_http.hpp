#pragma once
// The "/store" face of the general store: the web UI reads, writes and
// deletes rows of the table `store` by path with GET, PUT/POST and DELETE.
// The key is the whole request path, "/store" prefix included; the prefix
// matches in any letter case and needs no "/" after it.
#include <cstdint>

#include "libtorrent-webui/src/server/http_handler.hpp"

class general_store;

namespace velmora {

class general_store_http : public http_handler {
 public:
  // Bodies above this size are refused (413) before anything is read.
  static constexpr std::uint64_t max_body_size = 1u << 20;

  // Uses the store's authentication object and logger; the store must
  // outlive the handler.
  explicit general_store_http(general_store& store);

  bool handle_http(velmora::http_request& req) override;

 private:
  void get(velmora::http_request& req);
  void put(velmora::http_request& req);
  void remove(velmora::http_request& req);

  general_store& store_;
};

}  // namespace velmora
