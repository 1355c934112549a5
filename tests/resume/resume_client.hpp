#pragma once
// One "run" of the program as far as the resume store sees it: a loopback
// session, the alert dispatcher and the store over a database file.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/resume/save_resume.hpp"
#include "tests/support/alert_pump.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::test {

struct resume_client {
  explicit resume_client(std::string db_path, lt::settings_pack extra = {});
  ~resume_client();

  bool pump(std::function<bool()> const& pred,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return pump_alerts(*ses, dispatcher, pred, timeout);
  }

  // Adds and pumps until the add alert has been handed out.
  lt::torrent_handle add(lt::add_torrent_params p);
  int loading_state() const;

  std::string db_path;
  std::unique_ptr<lt::session> ses;
  alert_dispatcher dispatcher;
  log_capture log{"save-resume"};
  std::unique_ptr<velmora::save_resume> store;
};

// What a test sees of one row, read with a connection of its own.
struct db_row {
  std::string key_type;     // typeof(INFOHASH)
  std::string resume_type;  // typeof(RESUME)
  std::vector<char> resume;
  std::optional<std::string> save_path;
};
std::map<std::string, db_row> read_rows(std::string const& db_path);
// Runs SQL with a connection of its own; throws on failure.
void run_sql(std::string const& db_path, std::string const& sql);
// Declared column types of TORRENTS, by column name.
std::map<std::string, std::string> column_types(std::string const& db_path);

}  // namespace velmora::test
