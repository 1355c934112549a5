#pragma once
// One configuration object for folders, ports and intervals. The defaults are
// the system's constants; tests and development runs override them, the
// programs through VELMORA_* environment variables.
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {

struct config {
  // Folders; empty means the platform default (see core/paths).
  std::string data_folder;       // VELMORA_DATA_DIR
  std::string resources_folder;  // VELMORA_RESOURCES_DIR
  std::string downloads_folder;  // VELMORA_DOWNLOADS_DIR
  std::string temp_folder;       // VELMORA_TEMP_DIR
  std::string log_file;          // VELMORA_LOG_FILE

  // Keeps the engine on 127.0.0.1 with DHT, LSD, UPnP and NAT-PMP off and no
  // bootstrap routers. Every test and every development run sets it.
  bool loopback = false;  // VELMORA_LOOPBACK=1

  // Lets the HTTP forwarder reach loopback, link-local, private and
  // unspecified addresses, which it otherwise refuses. On in loopback mode
  // (where every origin is on 127.0.0.1) unless the variable says 0.
  bool forward_to_local = false;  // VELMORA_FORWARD_LOCAL=1

  std::uint16_t server_port = 19575;  // VELMORA_PORT

  // DHT bootstrap routers (port 6881): the general one, then the product's own.
  // Not added at all in loopback mode.
  std::string dht_router_general = "router.bittorrent.com";  // VELMORA_DHT_ROUTER_GENERAL
  std::string dht_router_own = "dht.velmora.net";            // VELMORA_DHT_ROUTER_OWN
  int log_level = 4;  // VELMORA_LOG_LEVEL (spdlog levels, 4 = error)

  // Origin of the hosted web UI ("https://host[:port]"), probed once before
  // the browser is sent to the local server instead. Empty: never probed.
  std::string hosted_webui_url;  // VELMORA_HOSTED_WEBUI_URL

  // Remote access: the relay the client attaches to and the endpoint that
  // registers an account the relay does not know. No host is built in: with
  // an empty one the client never connects.
  std::string relay_host;                  // VELMORA_RELAY_HOST
  std::uint16_t relay_port = 80;           // VELMORA_RELAY_PORT
  std::string relay_register_host;         // VELMORA_RELAY_REGISTER_HOST
  std::uint16_t relay_register_port = 80;  // VELMORA_RELAY_REGISTER_PORT
  // Default of the setting "webui.vlconnect_relay_password".
  std::string relay_password = "plumvase";
  // The wait before attaching again once every relay address has failed, and
  // how long one step (lookup, connect, write, read) may go without progress.
  std::chrono::milliseconds relay_retry_delay{300000};  // VELMORA_RELAY_RETRY_DELAY_MS
  std::chrono::milliseconds relay_step_timeout{60000};  // VELMORA_RELAY_STEP_TIMEOUT_MS
  // Where reports and the update check go. A malformed override turns that
  // endpoint off. In loopback mode only 127.0.0.0/8 is contacted.
  std::string update_feed_url =
      "https://www.velmora.net/update/update.json";  // VELMORA_UPDATE_FEED_URL
  std::string legacy_cfu_url = "http://update.velmora.net/checkupdate.php";  // VELMORA_CFU_URL
  std::string collect_url = "http://stats.velmora.net/collect";              // VELMORA_COLLECT_URL
  // The benchmark endpoint's origin; "{id}" and "{build}" stand for the bench
  // id and the build number, and "/e?i=<bench id>" follows it.
  std::string bench_url = "http://b{id}-{build}.bench.velmora.net";  // VELMORA_BENCH_URL
  std::string ga_tracking_id = "UA-61123906-1";                      // VELMORA_GA_TRACKING_ID
  // Origin of the crash-report service ("/upload" follows it); empty: crash
  // reports are kept but not sent.
  std::string crash_service_url = "https://crash.velmora.net";  // VELMORA_CRASH_URL
  // Between two looks for the web UI's client id (the sixth look settles on
  // the local id), and the unit of the periodic legacy report's interval
  // (24 of them).
  std::chrono::milliseconds report_id_check{10000};  // VELMORA_REPORT_ID_CHECK_MS
  std::chrono::milliseconds report_hour{3600000};    // VELMORA_REPORT_HOUR_MS

  // Settings store: a save is due this long after the first change of a burst,
  // checked once per periodic interval.
  std::chrono::milliseconds settings_save_delay{5000};  // VELMORA_SETTINGS_SAVE_DELAY_MS
  std::chrono::milliseconds periodic_interval{1000};    // VELMORA_PERIODIC_INTERVAL_MS

  // How long a wait on another party (alerts, pieces, sockets) may go without
  // any progress before it gives up.
  std::chrono::milliseconds stall_timeout{120000};  // VELMORA_STALL_TIMEOUT_MS

  // Reads the VELMORA_* variables over the defaults.
  static config from_environment();
};

// The process-wide configuration. Programs set it once at start; tests set it
// per test (each test runs in a process of its own).
config& current_config();

}  // namespace velmora
