// How waits for pieces end: with the data, with shared engine reads, or with
// an error when nothing comes, the torrent goes, the service is cancelled or
// the caller is gone; and that lost read alerts do not leave readers waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/torrent_key.hpp"
#include "tests/pieces/piece_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::pieces {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
constexpr int piece_len = 16384;

// The engine's own disk, counting the reads it has handed back: once the
// count moves, the engine has dealt with the read (a piece read of one block
// has queued or dropped its alert).
class read_counting_disk final : public lt::disk_interface {
 public:
  read_counting_disk(std::unique_ptr<lt::disk_interface> inner, std::atomic<int>& reads)
      : inner_(std::move(inner)), reads_(reads) {}

  lt::storage_holder new_torrent(lt::storage_params const& p,
                                 std::shared_ptr<void> const& t) override {
    return inner_->new_torrent(p, t);
  }
  void remove_torrent(lt::storage_index_t s) override { inner_->remove_torrent(s); }
  void async_read(lt::storage_index_t s, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    inner_->async_read(
        s, r,
        [this, handler = std::move(handler)](lt::disk_buffer_holder b, lt::storage_error const& e) {
          handler(std::move(b), e);
          ++reads_;
        },
        flags);
  }
  bool async_write(lt::storage_index_t s, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    return inner_->async_write(s, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(
      lt::storage_index_t s, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
      lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> h)
      override {
    inner_->async_hash(s, piece, v2, flags, std::move(h));
  }
  void async_hash2(
      lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> h)
      override {
    inner_->async_hash2(s, piece, offset, flags, std::move(h));
  }
  void async_move_storage(
      lt::storage_index_t s, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> h) override {
    inner_->async_move_storage(s, std::move(p), flags, std::move(h));
  }
  void async_release_files(lt::storage_index_t s, std::function<void()> h) override {
    inner_->async_release_files(s, std::move(h));
  }
  void async_check_files(lt::storage_index_t s, lt::add_torrent_params const* resume,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> h) override {
    inner_->async_check_files(s, resume, std::move(links), std::move(h));
  }
  void async_stop_torrent(lt::storage_index_t s, std::function<void()> h) override {
    inner_->async_stop_torrent(s, std::move(h));
  }
  void async_rename_file(
      lt::storage_index_t s, lt::file_index_t index, std::string name,
      std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> h)
      override {
    inner_->async_rename_file(s, index, std::move(name), std::move(h));
  }
  void async_delete_files(lt::storage_index_t s, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> h) override {
    inner_->async_delete_files(s, options, std::move(h));
  }
  void async_set_file_priority(
      lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          h) override {
    inner_->async_set_file_priority(s, std::move(prio), std::move(h));
  }
  void async_clear_piece(lt::storage_index_t s, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> h) override {
    inner_->async_clear_piece(s, index, std::move(h));
  }
  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override {
    return inner_->get_status(s);
  }
  void abort(bool wait) override { inner_->abort(wait); }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  std::unique_ptr<lt::disk_interface> inner_;
  std::atomic<int>& reads_;
};

class reader_wait_test : public piece_read_test {
 protected:
  // A torrent the seeder has and the downloader fetches only on request.
  void SetUp() override {
    t_ = make_torrent(dir("seed"), "w.bin", {{"w.bin", 12 * piece_len + 3}}, piece_len, true);
    seed_ = add_seed(*seeder_, t_);
    d_ = add_download(*downloader_, t_, dir("down"), {}, {lt::dont_download});
  }

  // Runs fn on a thread after delay; joined at the end of the test.
  void later(std::chrono::milliseconds delay, std::function<void()> fn) {
    helpers_.emplace_back([delay, fn = std::move(fn)] {
      std::this_thread::sleep_for(delay);
      fn();
    });
  }
  void TearDown() override {
    for (auto& t : helpers_) t.join();
  }

  made_torrent t_;
  lt::torrent_handle seed_;
  lt::torrent_handle d_;
  std::vector<std::thread> helpers_;
};

struct timed_read {
  read_result result;
  std::chrono::milliseconds took;
};

timed_read timed(torrent_reader& r) {
  auto const start = clock_type::now();
  timed_read out{read_all(r), {}};
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
  return out;
}

reader_options patient() {
  reader_options o;
  o.stall_timeout = 20s;
  o.renew_interval = 60s;
  return o;
}

TEST_F(reader_wait_test,
       waits_end_promptly_when_the_torrent_goes_the_service_is_cancelled_or_the_caller_leaves) {
  // Nothing is connected: without an event the reads would wait 20 s.
  std::atomic<bool> gone{false};
  auto opts = patient();
  opts.stop = [&] { return gone.load(); };

  {
    SCOPED_TRACE("caller gone");
    torrent_reader r(d_, t_.files(), 0, 0, 10, *requests_, opts);
    later(200ms, [&] { gone = true; });
    auto const res = timed(r);
    EXPECT_EQ(res.result.error, make_error_code(piece_read_errc::stopped));
    EXPECT_TRUE(res.result.bytes.empty());
    EXPECT_LT(res.took, 10s);
    EXPECT_EQ(piece_read_http_status(res.result.error), 500);
  }
  {
    SCOPED_TRACE("torrent removed");
    torrent_reader r(d_, t_.files(), 0, 0, 10, *requests_, patient());
    later(200ms, [&] { downloader_->remove_torrent(d_); });
    auto const res = timed(r);
    EXPECT_EQ(res.result.error, make_error_code(piece_read_errc::torrent_removed));
    EXPECT_LT(res.took, 10s);
    EXPECT_FALSE(r.next_buffer().buffer) << "a failed read stays failed";
  }
  // The service cancelled at core stop.
  auto d = add_download(*downloader_, t_, dir("down2"), {}, {lt::dont_download});
  torrent_reader r(d, t_.files(), 0, 0, 10, *requests_, patient());
  later(200ms, [&] { requests_->cancel_all(); });
  auto const res = timed(r);
  EXPECT_EQ(res.result.error, make_error_code(piece_read_errc::cancelled));
  EXPECT_LT(res.took, 10s);
  EXPECT_EQ(requests_->stats().waiting, 0u);

  // Afterwards nothing can be requested.
  auto const ec = [&] {
    try {
      torrent_reader again(d, t_.files(), 0, 0, 10, *requests_);
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "failed to create piece request");
      return piece_read_error_of(std::current_exception());
    }
    return std::error_code{};
  }();
  EXPECT_EQ(ec, make_error_code(piece_read_errc::request_failed));
  EXPECT_EQ(piece_read_http_status(ec), 500);
  EXPECT_FALSE(requests_->request_piece(d, 0, 500).valid());
}

TEST_F(reader_wait_test, a_stalled_read_ends_after_the_stall_timeout) {
  connect_to(d_, *seeder_);
  {
    torrent_reader first(d_, t_.files(), 0, 0, 10, *requests_, patient());
    ASSERT_TRUE(read_all(first).complete);
  }
  // The seeder goes away: nothing arrives any more.
  seeder_->remove_torrent(seed_);
  auto opts = patient();
  opts.stall_timeout = 800ms;
  torrent_reader r(d_, t_.files(), 0, 6 * piece_len, 10, *requests_, opts);
  auto const res = timed(r);
  EXPECT_EQ(res.result.error, make_error_code(piece_read_errc::stalled));
  EXPECT_GE(res.took, 800ms);
  EXPECT_LT(res.took, 10s);
}

TEST_F(reader_wait_test, a_slow_swarm_keeps_the_read_alive_past_the_stall_timeout) {
  // Rate limits apply to loopback peers only when they are in the global class.
  lt::ip_filter classes;
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                   1 << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
  seeder_->set_peer_class_filter(classes);
  lt::settings_pack slow;
  slow.set_int(lt::settings_pack::upload_rate_limit, 16000);
  seeder_->apply_settings(slow);

  int const big = 4 * piece_len;  // one piece takes about four seconds at that rate
  auto t = make_torrent(dir("seed64"), "slow.bin", {{"slow.bin", 2 * big}}, big, true);
  add_seed(*seeder_, t);
  auto d = add_download(*downloader_, t, dir("down64"), {}, {lt::dont_download});
  connect_to(d, *seeder_);
  ASSERT_TRUE(wait_until([&] { return d.status({}).num_peers > 0; }));

  // Under the limit the first data comes after about 1.5 s, then a block
  // every half second: the wait outlives its stall timeout only by seeing
  // the data come in.
  auto opts = patient();
  opts.stall_timeout = 2500ms;
  torrent_reader r(d, t.files(), 0, 0, big, *requests_, opts);
  auto const res = timed(r);
  EXPECT_TRUE(res.result.complete)
      << res.result.error.message() << " after " << res.took.count() << " ms";
  EXPECT_TRUE(res.result.bytes == t.data(0).substr(0, big));
  EXPECT_GT(res.took, 2500ms) << "the rate limit did not hold the piece back";
}

TEST_F(reader_wait_test, readers_of_the_same_piece_share_one_engine_read) {
  auto const before = requests_->stats();
  torrent_reader a(d_, t_.files(), 0, 3 * piece_len + 10, 100, *requests_, patient());
  torrent_reader b(d_, t_.files(), 0, 3 * piece_len + 500, 100, *requests_, patient());
  auto const mid = requests_->stats();
  EXPECT_EQ(mid.engine_requests - before.engine_requests, 1u);
  EXPECT_EQ(mid.waiting, 2u);

  connect_to(d_, *seeder_);
  auto fa = std::async(std::launch::async, [&] { return a.next_buffer(); });
  reader_buffer const bb = b.next_buffer();
  reader_buffer const ba = fa.get();
  ASSERT_TRUE(ba.buffer);
  ASSERT_TRUE(bb.buffer);
  EXPECT_EQ(ba.buffer.get(), bb.buffer.get()) << "one buffer, shared";
  EXPECT_EQ(std::string(ba.data(), 100), t_.data(0).substr(3 * piece_len + 10, 100));
  EXPECT_EQ(std::string(bb.data(), 100), t_.data(0).substr(3 * piece_len + 500, 100));
  EXPECT_EQ(requests_->stats().deliveries - before.deliveries, 1u);
}

TEST_F(reader_wait_test, a_read_ahead_does_not_cancel_a_waiting_read) {
  // a waits for piece 4; b reads piece 3, whose read-ahead is piece 4. A
  // deadline without the alert flag would silence a's read alert.
  torrent_reader a(d_, t_.files(), 0, 4 * piece_len, 10, *requests_, patient());
  auto const aheads = requests_->stats().read_aheads;
  torrent_reader b(d_, t_.files(), 0, 3 * piece_len, 10, *requests_, patient());
  EXPECT_EQ(requests_->stats().read_aheads, aheads);

  connect_to(d_, *seeder_);
  EXPECT_TRUE(read_all(b).complete);
  auto const res = timed(a);
  EXPECT_TRUE(res.result.complete) << res.result.error.message();
  EXPECT_LT(res.took, 10s);
}

// What the service asked of the engine for one torrent's pieces, by kind.
class engine_calls {
 public:
  engine_calls(file_requests& requests, lt::sha1_hash torrent)
      : requests_(requests), rec_(std::make_shared<record>()) {
    requests_.set_engine_observer([rec = rec_, torrent](engine_call const& c) {
      if (c.torrent != torrent) return;
      std::lock_guard lock(rec->mutex);
      ++rec->calls[{c.piece, c.kind}];
    });
  }
  ~engine_calls() { requests_.set_engine_observer({}); }
  engine_calls(engine_calls const&) = delete;
  engine_calls& operator=(engine_calls const&) = delete;

  int count(std::int32_t piece, engine_call_kind kind) const {
    std::lock_guard lock(rec_->mutex);
    auto it = rec_->calls.find({piece, kind});
    return it == rec_->calls.end() ? 0 : it->second;
  }

 private:
  // Shared with the observer, which may still be running when it is removed.
  struct record {
    std::mutex mutex;
    std::map<std::pair<std::int32_t, engine_call_kind>, int> calls;
  };
  file_requests& requests_;
  std::shared_ptr<record> rec_;
};

TEST_F(reader_wait_test, the_last_reader_done_with_a_piece_withdraws_its_deadline) {
  // Nothing is connected: the pieces stay awaited.
  lt::sha1_hash const key = velmora::torrent_key(d_.info_hashes());
  engine_calls calls(*requests_, key);
  struct leave_case {
    char const* name;
    int readers;
    int leaving;
    bool abandoned;  // done with the file, or only dropped
    int resets;
  };
  leave_case const cases[] = {
      {"the only reader is done", 1, 1, true, 1},
      {"one of two readers is done", 2, 1, true, 0},
      {"both readers are done", 2, 2, true, 1},
      {"the only reader is dropped", 1, 1, false, 0},
  };
  std::int32_t piece = 2;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<torrent_reader>> readers(static_cast<std::size_t>(c.readers));
    for (auto& r : readers)
      r.emplace(d_, t_.files(), 0, piece * piece_len, 10, *requests_, patient());
    for (int i = 0; i < c.leaving; ++i) {
      auto& r = readers[static_cast<std::size_t>(i)];
      if (c.abandoned) {
        r->abandon();
        EXPECT_EQ(r->error(), make_error_code(piece_read_errc::stopped));
        EXPECT_FALSE(r->next_buffer().buffer);
      }
      r.reset();
    }
    EXPECT_EQ(calls.count(piece, engine_call_kind::reset), c.resets);
    EXPECT_EQ(requests_->waiters(key, piece), static_cast<std::size_t>(c.readers - c.leaving));
    readers.clear();
    piece += 2;  // clear of the read-ahead of the piece before
  }
}

TEST_F(reader_wait_test, a_reader_still_gets_a_piece_whose_deadline_another_reader_withdrew) {
  lt::sha1_hash const key = velmora::torrent_key(d_.info_hashes());
  engine_calls calls(*requests_, key);
  // The engine keeps one deadline per piece: a reader that left withdraws
  // it, and the engine answers the withdrawn read with an aborted read
  // alert, also when a new reader has asked for the piece in the meantime.
  std::int32_t const withdrawn = 3, replaced = 7;
  std::int64_t const withdrawn_at = withdrawn * piece_len + 5,
                     replaced_at = replaced * piece_len + 7;
  std::optional<torrent_reader> waiting;
  waiting.emplace(d_, t_.files(), 0, withdrawn_at, 100, *requests_, patient());
  // The withdrawal of a reader that left just before this one asked,
  // reaching the engine after this one's request.
  d_.reset_piece_deadline(lt::piece_index_t{withdrawn});
  ASSERT_TRUE(wait_until([&] { return calls.count(withdrawn, engine_call_kind::renewal) >= 1; }))
      << "the aborted read was not asked for again";
  // A reader that leaves as another comes for the same piece.
  std::optional<torrent_reader> next;
  next.emplace(d_, t_.files(), 0, replaced * piece_len, 10, *requests_, patient());
  next->abandon();
  next.emplace(d_, t_.files(), 0, replaced_at, 100, *requests_, patient());
  EXPECT_EQ(calls.count(replaced, engine_call_kind::reset), 1);

  connect_to(d_, *seeder_);
  for (auto [r, at] : {std::pair{&*waiting, withdrawn_at}, std::pair{&*next, replaced_at}}) {
    auto const res = timed(*r);
    EXPECT_TRUE(res.result.complete) << "at " << at << ": " << res.result.error.message();
    EXPECT_TRUE(res.result.bytes == t_.data(0).substr(static_cast<std::size_t>(at), 100));
    EXPECT_LT(res.took, 10s);
  }
  EXPECT_EQ(requests_->stats().waiting, 0u);
  // Pieces that came are not withdrawn when their readers are done.
  waiting->abandon();
  next->abandon();
  EXPECT_FALSE(waiting->error()) << "a complete read stays complete";
  EXPECT_EQ(calls.count(withdrawn, engine_call_kind::reset), 0);
  EXPECT_EQ(calls.count(replaced, engine_call_kind::reset), 1);
}

TEST_F(reader_wait_test, a_dropped_read_alert_is_asked_for_again) {
  // A session of its own whose alert queue overflows while nobody pops it,
  // on a disk that tells when the engine has its read back.
  std::atomic<int> reads{0};
  lt::session_params params(loopback_settings());
  params.settings.set_int(lt::settings_pack::alert_queue_size, 10);
  params.disk_io_constructor = [&reads](lt::io_context& ioc, lt::settings_interface const& s,
                                        lt::counters& c) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<read_counting_disk>(lt::default_disk_io_constructor(ioc, s, c), reads);
  };
  auto ses = std::make_unique<lt::session>(std::move(params));
  auto reqs = std::make_shared<file_requests>();
  ses->add_extension(reqs);
  alert_pump pump({ses.get()});
  auto h = add_seed(*ses, t_);

  pump.set_paused(true);  // returns once no pop is under way
  for (int i = 0; i < 100; ++i) h.save_resume_data();
  // The engine takes calls in order: once this one is answered every save
  // has queued its alert (or dropped it), and the queue is full.
  (void)h.status({});

  int const reads_before = reads;
  torrent_reader r(h, t_.files(), 0, 5, 100, *reqs, patient());
  ASSERT_TRUE(wait_until([&] { return reads > reads_before; }))
      << "the engine never read the piece";
  ASSERT_EQ(r.held_pieces(), 0) << "the read alert should have been dropped";

  pump.set_paused(false);
  auto const res = timed(r);
  EXPECT_TRUE(res.result.complete) << res.result.error.message();
  EXPECT_TRUE(res.result.bytes == t_.data(0).substr(5, 100));
  EXPECT_LT(res.took, 10s);
  // The engine hands the notice to the service while the pump pops it; the
  // pump looks at it after the pop.
  EXPECT_TRUE(wait_until([&] { return pump.saw_dropped_reads(); })) << "no dropped-alerts notice";
  EXPECT_GE(reqs->stats().rerequests, 1u);
}

}  // namespace
}  // namespace velmora::test::pieces
