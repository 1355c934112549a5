#pragma once
// Typed program settings by name. Booleans are integers (0 or 1).
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <variant>

namespace velmora {

// One setting of a batch write: an integer or a string.
struct setting_value {
  char const* name;
  std::variant<std::int64_t, std::string> value;
};

class save_settings_interface {
 public:
  virtual void save(std::error_code& ec) = 0;
  virtual void set_int(char const* name, std::int64_t value) = 0;
  virtual void set_str(char const* name, std::string const& value) = 0;
  virtual std::int64_t get_int(char const* name, std::int64_t def) = 0;
  virtual std::string get_str(char const* name, char const* def) = 0;
  // Sets several values as one change, so that no save holds only part of
  // them. This fallback sets them one by one.
  virtual void set_many(std::span<setting_value const> values) {
    for (auto const& v : values) {
      if (auto const* i = std::get_if<std::int64_t>(&v.value))
        set_int(v.name, *i);
      else
        set_str(v.name, std::get<std::string>(v.value));
    }
  }

 protected:
  ~save_settings_interface() = default;
};

}  // namespace velmora
