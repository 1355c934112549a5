#pragma once
// Fixture of the piece-read tests: a seeder and a downloader session on
// loopback, each with its own piece-read service, and an alert pump.
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <libtorrent/session.hpp>

#include "core/pieces/file_requests.hpp"
#include "core/pieces/torrent_reader.hpp"
#include "tests/pieces/swarm.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test::pieces {

struct read_result {
  std::string bytes;
  std::vector<std::pair<int, int>> parts;  // (offset, length) of each buffer
  std::error_code error;
  bool complete = false;
};

inline read_result read_all(torrent_reader& r) {
  read_result out;
  for (int i = 0; i < 100000; ++i) {
    reader_buffer b = r.next_buffer();
    if (!b.buffer) break;
    out.parts.emplace_back(b.offset, b.length);
    out.bytes.append(b.data(), static_cast<std::size_t>(b.length));
  }
  out.error = r.error();
  out.complete = r.complete();
  return out;
}

class piece_read_test : public sandbox_test {
 protected:
  piece_read_test() {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::alert_queue_size, 100000);
    seeder_ = make_loopback_session(p);
    downloader_ = make_loopback_session(p);
    seed_requests_ = std::make_shared<file_requests>();
    requests_ = std::make_shared<file_requests>();
    seeder_->add_extension(seed_requests_);
    downloader_->add_extension(requests_);
    pump_ =
        std::make_unique<alert_pump>(std::vector<lt::session*>{seeder_.get(), downloader_.get()});
  }

  std::string dir(std::string const& name) { return sandbox().sub(name, true); }

  std::unique_ptr<lt::session> seeder_;
  std::unique_ptr<lt::session> downloader_;
  std::shared_ptr<file_requests> seed_requests_;
  std::shared_ptr<file_requests> requests_;
  std::unique_ptr<alert_pump> pump_;  // stops before the sessions go
};

}  // namespace velmora::test::pieces
