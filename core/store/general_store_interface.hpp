#pragma once
// Typed values by path-like key ("/store/uuid", "/uid", "analytics_bucket"),
// kept across runs. Every operation is safe from any thread; failures are
// logged by the store and answered with the default (gets) or nothing stored
// (puts).
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class general_store_interface {
 public:
  virtual ~general_store_interface() = default;

  virtual void put_int(std::string_view path, std::int32_t value) = 0;
  virtual void put_string(std::string_view path, std::string_view value) = 0;
  virtual std::int32_t get_int(std::string_view path, std::int32_t def) = 0;
  virtual std::string get_string(std::string_view path, std::string_view def) = 0;
  // Text shared with the web UI's "/store" values; a value the web UI stored
  // with a zero byte inside is returned up to that byte.
  virtual std::string get_blob(std::string_view path, std::string_view def) = 0;
  virtual void put_blob(std::string_view path, std::string_view value) = 0;
};

}  // namespace velmora
