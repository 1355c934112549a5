#pragma once
// Typed program settings by name. Booleans are integers (0 or 1).
#include <cstdint>
#include <string>
#include <system_error>

namespace libtorrent {

class save_settings_interface {
 public:
  virtual void save(std::error_code& ec) = 0;
  virtual void set_int(char const* name, std::int64_t value) = 0;
  virtual void set_str(char const* name, std::string const& value) = 0;
  virtual std::int64_t get_int(char const* name, std::int64_t def) = 0;
  virtual std::string get_str(char const* name, char const* def) = 0;

 protected:
  ~save_settings_interface() = default;
};

}  // namespace libtorrent
