// The media-server notifier against a loopback JSON-RPC server, driven by
// real finished and removed alerts of a loopback swarm: the exact requests,
// nothing sent without a port while the records are still kept, and an
// alert of a torrent gone meanwhile costs nobody else their alert.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <libtorrent/alert_types.hpp>
#include <spdlog/sinks/null_sink.h>

#include "core/base/version.hpp"
#include "core/alerts/alert_dispatcher.hpp"
#include "core/engine/torrent_key.hpp"
#include "media/notifier/jsonrpc_call.hpp"
#include "media/notifier/media_server_port.hpp"
#include "media/notifier/notifier.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// Runs an io_context on a thread of its own, as the engine runs its own.
class io_thread {
 public:
  io_thread() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~io_thread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class recording_observer final : public velmora::alert_observer {
 public:
  void handle_alert(lt::alert const*) override { ++seen; }
  int seen = 0;
};

std::vector<file_spec> three_files() {
  // 16 KiB pieces: the middle file has pieces of its own, which stay
  // missing when it is skipped.
  return {{"first.mkv", 40000}, {"skipped.mkv", 100000}, {"third.srt", 30000}};
}

class notifier_test : public sandbox_test {
 protected:
  notifier_test()
      : downloader_(make_loopback_session()),
        dispatcher_(*downloader_),
        log_(std::make_shared<spdlog::logger>("fennic-notify",
                                              std::make_shared<spdlog::sinks::null_sink_mt>())) {
    server_.on("/api/v2", http_reply::text(200, R"({"id":0,"jsonrpc":"2.0","result":true})",
                                           "application/json"));
  }
  ~notifier_test() override { velmora::set_media_server_port(0); }

  // Downloads the torrent with the middle file skipped, until it finished
  // and the notifier saw it.
  lt::torrent_handle download(fennicserver::notifier& n, made_torrent const& t,
                              std::string const& folder) {
    seeder_.add(t);
    lt::add_torrent_params p = t.params_in(folder);
    p.file_priorities = {lt::default_priority, lt::dont_download, lt::default_priority};
    auto h = downloader_->add_torrent(std::move(p));
    seeder_.connect(h);
    EXPECT_TRUE(pump([&] { return n.has_record(t.key()); }));
    return h;
  }
  void remove(fennicserver::notifier& n, made_torrent const& t, lt::torrent_handle const& h) {
    downloader_->remove_torrent(h);
    EXPECT_TRUE(pump([&] { return !n.has_record(t.key()); }));
  }
  bool pump(std::function<bool()> const& done, std::chrono::milliseconds limit = 30s) {
    return wait_until(
        [&] {
          dispatcher_.dispatch_alerts();
          return done();
        },
        limit);
  }

  io_thread io_;
  seeder seeder_;
  std::unique_ptr<lt::session> downloader_;
  alert_dispatcher dispatcher_;
  std::shared_ptr<spdlog::logger> log_;
  loopback_http_server server_;
};

// The calls go out on connections of their own, which the server may take
// in any order: the ids give the order of sending.
std::vector<recorded_request> in_sent_order(std::vector<recorded_request> r) {
  auto id = [](recorded_request const& q) {
    return nlohmann::json::parse(q.body).at("id").get<std::uint64_t>();
  };
  std::sort(r.begin(), r.end(), [&](auto const& a, auto const& b) { return id(a) < id(b); });
  return r;
}

std::string expected_request(std::uint16_t port, std::string const& body) {
  return "POST /api/v2 HTTP/1.1\r\nUser-Agent: VLWeb/" VELMORA_FULL_VERSION
         "\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n" +
         body;
}

TEST_F(notifier_test, tells_the_media_server_about_complete_files_and_their_removal) {
  velmora::set_media_server_port(server_.port());
  fennicserver::notifier n(io_.io, dispatcher_, log_);
  torrent_spec spec;
  spec.files = three_files();
  auto const t = make_torrent(sandbox().sub("seed", true), spec);
  std::string const folder = sandbox().sub("down", true);
  auto const h = download(n, t, folder);
  ASSERT_TRUE(server_.wait_for_requests(2));

  auto requests = in_sent_order(server_.requests());
  ASSERT_EQ(requests.size(), 2u);
  auto const first_id = nlohmann::json::parse(requests[0].body).at("id").get<std::uint64_t>();
  std::string const ih = t.key_hex();
  std::string const base = folder + "/payload/";
  auto add_body = [&](std::uint64_t id, std::string const& file, int index) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0","method":"addNewWatchContentItem","params":{"contentItem":")" +
           base + file + R"(","external_metadata":{"file_index":)" + std::to_string(index) +
           R"(,"ih":")" + ih + R"("}}})";
  };
  EXPECT_EQ(requests[0].raw, expected_request(server_.port(), add_body(first_id, "first.mkv", 0)));
  EXPECT_EQ(requests[1].raw,
            expected_request(server_.port(), add_body(first_id + 1, "third.srt", 2)));

  // Every file of the record goes, complete or not.
  remove(n, t, h);
  ASSERT_TRUE(server_.wait_for_requests(5));
  requests = in_sent_order(server_.requests());
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> deleted;
  for (std::size_t i = 2; i < 5; ++i) {
    auto const j = nlohmann::json::parse(requests[i].body);
    EXPECT_EQ(j.at("method"), "deleteWatchContentItemByPath");
    EXPECT_EQ(j.at("id").get<std::uint64_t>(), first_id + i);
    EXPECT_EQ(requests[i].body, j.dump());  // compact, members sorted
    deleted.push_back(j.at("params").at("path"));
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{base + "first.mkv", base + "skipped.mkv",
                                               base + "third.srt"}));
}

TEST_F(notifier_test, without_a_media_server_nothing_is_sent_but_records_are_kept) {
  velmora::set_media_server_port(0);
  fennicserver::notifier n(io_.io, dispatcher_, log_);
  torrent_spec spec;
  spec.files = three_files();
  auto const t = make_torrent(sandbox().sub("seed", true), spec);
  auto const h = download(n, t, sandbox().sub("down", true));
  EXPECT_EQ(n.records(), 1u);
  remove(n, t, h);
  EXPECT_EQ(n.records(), 0u);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(notifier_test, an_alert_of_a_torrent_gone_meanwhile_is_ignored) {
  velmora::set_media_server_port(server_.port());
  fennicserver::notifier n(io_.io, dispatcher_, log_);
  recording_observer after;
  dispatcher_.subscribe(&after, {lt::torrent_finished_alert::alert_type});
  torrent_spec spec;
  spec.files = three_files();
  auto const t = make_torrent(sandbox().sub("seed", true), spec);
  seeder_.add(t);
  auto h = downloader_->add_torrent(t.params_in(sandbox().sub("down", true)));
  seeder_.connect(h);

  // The finished alert is held back until its torrent is gone.
  std::vector<lt::alert*> held;
  ASSERT_TRUE(wait_until(
      [&] {
        downloader_->wait_for_alert(50ms);
        downloader_->pop_alerts(&held);
        for (auto* a : held)
          if (lt::alert_cast<lt::torrent_finished_alert>(a)) return true;
        return false;
      },
      30s));
  downloader_->remove_torrent(h);
  ASSERT_TRUE(wait_until([&] { return !h.is_valid(); }));
  EXPECT_NO_THROW(dispatcher_.dispatch(held));
  EXPECT_EQ(after.seen, 1);
  EXPECT_EQ(n.records(), 0u);
  dispatcher_.unsubscribe(&after);
}

}  // namespace

}  // namespace velmora
