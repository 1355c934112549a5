/*
 * Lays environment variables over the defaults of the struct. The helpers write only what is set,
 * non-empty and, for numbers, well formed, so a bad number silently keeps the default. The
 * process-wide instance is built this way on first use and is a plain mutable object afterwards,
 * with no lock of its own.
 */
#include "core/base/config.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velmora {
namespace {

// An empty variable counts as unset, so it leaves a default in place rather than clearing it.
char const* env(char const* name) {
  char const* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void read_string(char const* name, std::string& out) {
  if (char const* v = env(name)) out = v;
}

// The whole text must be a number that fits Int. For a 16-bit port "8080" is taken, while "70000"
// (out of range), "80x" (text left over) and "-1" (no sign allowed for unsigned types) keep the
// default.
template <class Int>
void read_int(char const* name, Int& out) {
  if (char const* v = env(name)) {
    std::string_view s(v);
    Int value{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc{} && p == s.data() + s.size()) out = value;
  }
}

// Starts from the current value, so an unset or malformed variable writes the same value back.
// Zero is accepted, a negative number is ignored.
void read_ms(char const* name, std::chrono::milliseconds& out) {
  std::int64_t ms = out.count();
  read_int(name, ms);
  if (ms >= 0) out = std::chrono::milliseconds(ms);
}

}  // namespace

config config::from_environment() {
  config c;
  read_string("VELMORA_DATA_DIR", c.data_folder);
  read_string("VELMORA_RESOURCES_DIR", c.resources_folder);
  read_string("VELMORA_DOWNLOADS_DIR", c.downloads_folder);
  read_string("VELMORA_TEMP_DIR", c.temp_folder);
  read_string("VELMORA_LOG_FILE", c.log_file);
  read_string("VELMORA_DHT_ROUTER_GENERAL", c.dht_router_general);
  read_string("VELMORA_DHT_ROUTER_OWN", c.dht_router_own);
  read_string("VELMORA_HOSTED_WEBUI_URL", c.hosted_webui_url);
  read_string("VELMORA_RELAY_HOST", c.relay_host);
  read_string("VELMORA_RELAY_REGISTER_HOST", c.relay_register_host);
  read_string("VELMORA_UPDATE_FEED_URL", c.update_feed_url);
  read_string("VELMORA_CFU_URL", c.legacy_cfu_url);
  read_string("VELMORA_COLLECT_URL", c.collect_url);
  read_string("VELMORA_CRASH_URL", c.crash_service_url);
  read_string("VELMORA_BENCH_URL", c.bench_url);
  read_string("VELMORA_GA_TRACKING_ID", c.ga_tracking_id);
  if (char const* v = env("VELMORA_LOOPBACK")) c.loopback = std::string_view(v) != "0";
  // Has to stand between the two reads: it takes the final loopback value as the default, which
  // the next variable may override. With VELMORA_LOOPBACK=1 and VELMORA_FORWARD_LOCAL=0, loopback
  // is on and forwarding off.
  c.forward_to_local = c.loopback;
  if (char const* v = env("VELMORA_FORWARD_LOCAL")) c.forward_to_local = std::string_view(v) != "0";
  read_int("VELMORA_PORT", c.server_port);
  read_int("VELMORA_RELAY_PORT", c.relay_port);
  read_int("VELMORA_RELAY_REGISTER_PORT", c.relay_register_port);
  read_int("VELMORA_LOG_LEVEL", c.log_level);
  read_ms("VELMORA_SETTINGS_SAVE_DELAY_MS", c.settings_save_delay);
  read_ms("VELMORA_PERIODIC_INTERVAL_MS", c.periodic_interval);
  read_ms("VELMORA_STALL_TIMEOUT_MS", c.stall_timeout);
  read_ms("VELMORA_RELAY_RETRY_DELAY_MS", c.relay_retry_delay);
  read_ms("VELMORA_RELAY_STEP_TIMEOUT_MS", c.relay_step_timeout);
  read_ms("VELMORA_REPORT_ID_CHECK_MS", c.report_id_check);
  read_ms("VELMORA_REPORT_HOUR_MS", c.report_hour);
  return c;
}

config& current_config() {
  // Initialized once even if several threads arrive together; later changes to the environment are
  // not seen.
  static config instance = config::from_environment();
  return instance;
}

}  // namespace velmora
