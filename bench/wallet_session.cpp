// Message rate of the wallet session: "sent_piece" messages through the
// session to a draining stand-in helper, against the same pre-encoded
// frames written in gathered writes on a plain loopback socket to another
// stand-in, alternately in the same run (best of each). The stand-in
// answers after every N messages, which ends a round. Prints messages/s of
// both and the ratio session/plain (goal >= 0.5).
//   bench_wallet_session [messages per round, default 200000] [rounds, default 3]
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"
#include "wallet/wallet_frame.hpp"
#include "wallet/wallet_session.hpp"

extern char** environ;
using clk = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

constexpr std::size_t batch = 64;  // messages per job on the network thread

// The session needs a peer before it can hand out an id. The callbacks do nothing because the run
// only measures the outgoing direction.
class idle_peer final : public velmora::wallet::bt_peer {
 public:
  void send_extended(std::string const&, std::span<char const>) override {}
  void choke() override {}
  void ban() override {}
  void disconnect(lt::error_code const&) override {}
};

// Versions the session reported, in order.
class running_versions {
 public:
  void add(std::string v) {
    std::lock_guard lock(mutex_);
    versions_.push_back(std::move(v));
    changed_.notify_all();
  }
  // Waits for a total since the start, not for n new reports, so a report that came in before the
  // call still counts. Returns false after two minutes without reaching n.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return versions_.size() >= n; });
  }

 private:
  std::mutex mutex_;  // guards versions_
  std::condition_variable changed_;
  std::vector<std::string> versions_;
};

std::vector<char> sent_piece_frame(std::uint32_t peer_id) {
  lt::entry m(lt::entry::dictionary_t);
  m["method"] = "sent_piece";
  // The braces build a string of exactly four bytes, zeros included: the low byte of the id, then
  // three zero bytes. Id 5 becomes 05 00 00 00.
  m["peer_id"] = std::string{static_cast<char>(peer_id), 0, 0, 0};
  m["piece_length"] = 262144;
  m["length"] = 16384;
  return *velmora::wallet::encode_frame(m);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  ::setenv("VELMORA_LOOPBACK", "1", 1);
  nlohmann::json const script = {{"quiet", true},
                                 {"ack", {{"method", "sent_piece"}, {"count", messages}}}};
  ::setenv("VELMORA_WALLET_STANDIN_bench", script.dump().c_str(), 1);
  velmora::test::temp_dir dir;

  asio::io_context ios;
  // Without the guard, run() would return as soon as it found no work, and handlers posted later
  // would never run.
  auto guard = asio::make_work_guard(ios);
  std::thread network([&] { ios.run(); });
  running_versions running;
  std::unique_ptr<velmora::wallet::session> session;
  auto peer = std::make_shared<idle_peer>();
  std::uint32_t peer_id = 0;
  {
    std::promise<void> ready;
    // Capturing locals by reference works because main blocks on the promise until the handler is
    // done. One thread runs ios, so no other handler can run between building the session and
    // setting its alert receiver.
    asio::post(ios, [&] {
      session = std::make_unique<velmora::wallet::session>(
          ios, VELMORA_WALLET_STANDIN, std::vector<std::string>{"--", "hval/bench"}, dir.str());
      session->alert_receiver = [&](velmora::kvtwallet::alert const& a) {
        if (auto const* r = dynamic_cast<velmora::kvtwallet::alert_wallet_running const*>(&a))
          running.add(r->version);
      };
      ready.set_value();
    });
    ready.get_future().wait();
  }
  if (!running.wait_for(1)) {
    std::fprintf(stderr, "the stand-in did not connect to the session\n");
    return 1;
  }
  {
    std::promise<void> added;
    asio::post(ios, [&] {
      peer_id = session->add_peer(peer);
      added.set_value();
    });
    added.get_future().wait();
  }

  // The plain socket: a stand-in of its own, connected to our acceptor.
  asio::io_context plain_ios;
  asio::ip::tcp::acceptor acceptor(plain_ios, {asio::ip::address_v4::loopback(), 0});
  std::vector<std::string> args = {VELMORA_WALLET_STANDIN,
                                   std::to_string(acceptor.local_endpoint().port()), "hval/bench"};
  // Holds pointers into args, so args must stay unchanged until the spawn. The list has to end
  // with a null pointer.
  std::vector<char*> plain_argv;
  for (auto& a : args) plain_argv.push_back(a.data());
  plain_argv.push_back(nullptr);
  pid_t plain_pid = -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.str().c_str());
  if (::posix_spawn(&plain_pid, args[0].c_str(), &actions, nullptr, plain_argv.data(), environ)) {
    std::fprintf(stderr, "could not start the stand-in\n");
    return 1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  asio::ip::tcp::socket plain = acceptor.accept();
  plain.set_option(asio::ip::tcp::no_delay(true));
  auto const frame = sent_piece_frame(peer_id);
  // Every entry points at the same bytes, so a round of 200000 messages needs one encoded frame,
  // which must outlive this vector.
  std::vector<asio::const_buffer> frames(messages, asio::buffer(frame));

  auto const through_session = [&](std::size_t round) {
    auto const t0 = clk::now();
    for (std::size_t sent = 0; sent < messages; sent += batch) {
      std::size_t const n = std::min(batch, messages - sent);
      // n is copied because the loop variable is gone when the handler runs. With 100 messages the
      // two jobs carry 64 and 36.
      asio::post(ios, [&, n] {
        for (std::size_t i = 0; i < n; ++i) session->sent_piece(peer_id, 262144, 16384);
      });
    }
    // The start-up report is number one, so round 0 waits for a total of 2 and round 1 for 3.
    if (!running.wait_for(round + 2)) return -1.0;
    return std::chrono::duration<double>(clk::now() - t0).count();
  };
  auto const through_plain = [&] {
    auto const t0 = clk::now();
    asio::write(plain, frames);
    // The answer is read whole, a two-byte header and then the payload length it gives, so that
    // the next round starts at a frame boundary.
    std::array<char, 2> header{};
    asio::read(plain, asio::buffer(header));
    std::vector<char> payload(velmora::wallet::frame_length(header));
    asio::read(plain, asio::buffer(payload));
    return std::chrono::duration<double>(clk::now() - t0).count();
  };

  double best_session = 1e30;
  double best_plain = 1e30;
  for (int r = 0; r < rounds; ++r) {
    double const s = through_session(static_cast<std::size_t>(r));
    if (s < 0) {
      std::fprintf(stderr, "round %d: the stand-in did not answer\n", r);
      return 1;
    }
    best_session = std::min(best_session, s);
    best_plain = std::min(best_plain, through_plain());
  }

  plain.close();
  ::waitpid(plain_pid, nullptr, 0);
  std::promise<void> gone;
  // The session is destroyed on the thread that runs its handlers, so none of them can be running
  // at that moment. Only then is the guard released, which lets run() return and the join finish.
  asio::post(ios, [&] {
    session.reset();  // the stand-in ends at its end of stream
    gone.set_value();
  });
  gone.get_future().wait();
  guard.reset();
  network.join();

  double const m = static_cast<double>(messages);
  std::printf("messages: %zu per round, best of %d\n", messages, rounds);
  std::printf("plain loopback socket, gathered writes: %.0f messages/s\n", m / best_plain);
  std::printf("through the wallet session:             %.0f messages/s\n", m / best_session);
  // Rates are inverse to times, so the plain time goes on top: 0.1 s plain against 0.2 s through
  // the session gives 0.50.
  std::printf("ratio session/plain: %.2f (goal >= 0.5)\n", best_plain / best_session);
  return 0;
}
