// A full list renders its rows from slim copies of the statuses: a copy
// restored into a status must render exactly as the status it was made from,
// in every column, status text, error text and add-dialog row.
#include <gtest/gtest.h>

#include <libtorrent/torrent_status.hpp>

#include "libtorrent-webui/src/webui/list_row_status.hpp"
#include "libtorrent-webui/src/webui/stop_reasons.hpp"
#include "libtorrent-webui/src/webui/torrent_rows.hpp"
#include "libtorrent-webui/src/webui/torrent_status_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

namespace tf = lt::torrent_flags;

// Everything the list shows, rendered as text.
std::string rendered(lt::torrent_status const& st) {
  std::string const error = torrent_error_text(st, nullptr);
  nlohmann::json rows = nlohmann::json::array();
  append_torrent_row(rows, st, error, 0);
  append_torrent_row(rows, st, error, 1);
  append_dialog_row(rows, st);
  return rows.dump() + "|" + error + "|" + torrent_status_text(st, error);
}

TEST(list_row_status, restored_copy_renders_as_the_status) {
  temp_dir dir;
  torrent_spec spec;
  spec.kind = torrent_kind::hybrid;  // the key is one of two hashes
  auto const made = make_torrent(dir.path(), spec);

  // Every field a row reads differs from its default and from the others.
  lt::torrent_status full;
  full.info_hashes = made.ti->info_hashes();
  full.torrent_file = made.ti;
  full.name = "a name longer than the short string buffer";
  full.save_path = "/srv/downloads/a folder longer than sixteen";
  full.state = lt::torrent_status::downloading;
  full.has_metadata = true;
  full.flags = tf::auto_managed;
  full.progress_ppm = 654321;
  full.all_time_download = 3'000'000'001;
  full.all_time_upload = 1'000'000'003;
  full.upload_payload_rate = 11;
  full.download_payload_rate = 57;
  full.total_wanted = 9'000'000'005;
  full.total_wanted_done = 4'000'000'007;
  full.num_peers = 17;
  full.num_seeds = 3;
  full.list_peers = 40;
  full.list_seeds = 9;
  full.distributed_full_copies = 2;
  full.distributed_fraction = 375;
  full.queue_position = lt::queue_position_t(12);
  full.added_time = 1'700'000'123;
  full.completed_time = 1'700'004'567;

  struct variant {
    char const* what;
    void (*change)(lt::torrent_status&);
  };
  variant const variants[] = {
      {"running", [](lt::torrent_status&) {}},
      {"paused seed",
       [](lt::torrent_status& st) {
         st.state = lt::torrent_status::seeding;
         st.flags = tf::paused;
       }},
      {"checking", [](lt::torrent_status& st) { st.state = lt::torrent_status::checking_files; }},
      {"upload mode", [](lt::torrent_status& st) { st.flags |= tf::upload_mode; }},
      {"engine error",
       [](lt::torrent_status& st) {
         st.errc = lt::errors::make_error_code(lt::errors::file_collision);
       }},
      {"no name, no metadata",
       [](lt::torrent_status& st) {
         st.name.clear();
         st.has_metadata = false;
         st.torrent_file.reset();
         st.distributed_full_copies = -1;
       }},
  };
  for (auto const& v : variants) {
    lt::torrent_status st = full;
    v.change(st);
    // Restored over a status left from another torrent, as a list reuses one.
    lt::torrent_status restored = full;
    restored.name = "left over";
    restored.errc = lt::errors::make_error_code(lt::errors::timed_out);
    list_row_status(st).restore(restored);
    EXPECT_EQ(rendered(restored), rendered(st)) << v.what;
  }
}

}  // namespace
}  // namespace velmora::test
