/*
 * Starts the helper process, talks to it over one loopback connection and brings it back when
 * either is lost. launch_wallet listens, spawns the helper and watches its exit; the accepted
 * connection then loops through read_header, read_payload and handle_message, while send queues
 * frames that start_write puts out in batches. Exits and failed reads or accepts lead to
 * supervise, which kills a helper that has lost its connection or schedules the next launch. The
 * state is shared without locks, so calls belong on the network thread, and the asynchronous
 * handlers pass through guarded.
 */
#include "wallet/wallet_session.hpp"

#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <libtorrent/error_code.hpp>

#include "wallet/helper_launch.hpp"
#include "wallet/helper_peer_check.hpp"
#include "wallet/relaunch_delay.hpp"
#include "wallet/wallet_frame.hpp"

namespace velmora::wallet {

namespace asio = boost::asio;
using boost::system::error_code;
using clock = std::chrono::steady_clock;

namespace {

// Resolved once at construction, so a later change of the current directory does not move the
// helper's. canonical needs an existing path; for a missing one the fallback only tidies: with /x
// as the current directory, a/../b becomes /x/b.
std::string absolute_canonical(std::string const& dir) {
  std::error_code ec;
  auto path = std::filesystem::canonical(dir, ec);
  if (!ec) return path.string();
  path = std::filesystem::absolute(dir, ec);
  if (!ec) return path.lexically_normal().string();
  return dir;  // no current directory to resolve against
}

// The clock's ticks are taken as nanoseconds. A plain sum would overflow for a very large delay.
clock::time_point deadline_after(std::chrono::nanoseconds delay) {
  auto const now = clock::now().time_since_epoch().count();
  return clock::time_point(clock::duration(saturating_add(now, delay.count())));
}

}  // namespace

// Closing a socket or cancelling a timer still completes its handler later, perhaps after the
// session is gone. alive has then expired and the handler returns before it touches a member. The
// check is made on entry only, so the session must not be destroyed on another thread while a
// handler runs. Exceptions end here instead of leaving the io_context's run.
template <class F>
auto session::guarded(F f) {
  return [this, alive = std::weak_ptr<int>(alive_), f = std::move(f)](auto&&... args) mutable {
    if (alive.expired()) return;
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (std::exception const& e) {
      log_->error("wallet session: {}", e.what());
    } catch (...) {
      log_->error("wallet session: unknown exception");
    }
  };
}

session::session(asio::io_context& ios, std::string helper_path,
                 std::vector<std::string> extra_args, std::string const& working_dir,
                 session_timing timing, std::shared_ptr<spdlog::logger> log)
    : ios_(ios),
      log_(log ? std::move(log) : std::make_shared<spdlog::logger>("wallet")),
      timing_(timing),
      acceptor_(ios),
      connection_(ios),
      exit_watcher_(ios),
      helper_path_(std::move(helper_path)),
      working_dir_(absolute_canonical(working_dir)),
      extra_args_(std::move(extra_args)),
      kill_timer_(ios),
      grace_timer_(ios),
      relaunch_timer_(ios) {
  // The launch's accept completes on the network thread: the launch runs
  // there too, so that nothing of the session is touched by two threads.
  if (ios_.get_executor().running_in_this_thread()) {
    launch_wallet();
    return;
  }
  // Shared, because the wait below can time out and the constructor return while the launch is
  // still queued.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(ios_, guarded([this, done] {
               launch_wallet();
               done->set_value();
             }));
  if (finished.wait_for(timing_.construct_wait) != std::future_status::ready)
    log_->warn("wallet session: the first launch waits for the network thread");
}

session::~session() {
  exit_watcher_.release();  // the helper runs on
  alive_.reset();
}

void session::launch_wallet() {
  if (stopped_) return;
  extension_names_.clear();
  // Moved out before the loop: disconnect can lead back to on_peer_disconnected, which would erase
  // from the map being walked. With the table already empty it finds no id and sends nothing.
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& [id, weak] : peers)
    if (auto p = weak.lock()) p->disconnect(lt::errors::torrent_not_ready);
  in_flight_.clear();
  queue_.clear();
  relaunch_pending_ = false;
  launch_time_ = clock::now();
  try {
    launch();
  } catch (std::exception const& e) {
    log_->error("wallet helper launch failed: {}", e.what());
    // A launch that throws is not retried on a timer: the session stays stopped until start().
    set_failed(true);
    stop();
  }
}

void session::launch() {
  acceptor_.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, which becomes the helper's first argument.
  // Listening begins before the spawn, so the helper cannot connect too early, and the accept
  // handler cannot run before this function returns, by which time pid_ is set.
  acceptor_.bind({asio::ip::address_v4::loopback(), 0});
  acceptor_.listen(128);
  std::vector<std::string> args;
  args.reserve(extra_args_.size() + 1);
  args.push_back(std::to_string(acceptor_.local_endpoint().port()));
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());

  start_accept();

  auto child = spawn_process(helper_path_, args, working_dir_);
  pid_ = child.pid;
  helper_running_ = true;
  exit_watcher_.async_wait(
      std::move(child.pidfd),
      guarded([this](std::int32_t value, error_code const& ec) { on_exit(value, ec); }));
  log_->info("wallet helper started, pid {}", pid_);
}

std::uint16_t session::listen_port() const {
  // The port is 0 once the helper has been accepted, because on_accept closes the acceptor.
  error_code ec;
  auto const ep = acceptor_.is_open() ? acceptor_.local_endpoint(ec) : asio::ip::tcp::endpoint{};
  return ec ? 0 : ep.port();
}

void session::start_accept() {
  acceptor_.async_accept(guarded([this](error_code const& ec, asio::ip::tcp::socket peer) {
    on_accept(ec, std::move(peer));
  }));
}

void session::on_accept(error_code const& ec, asio::ip::tcp::socket peer) {
  if (!ec) {
    error_code ours_ec;
    error_code theirs_ec;
    auto const ours = peer.local_endpoint(ours_ec);
    auto const theirs = peer.remote_endpoint(theirs_ec);
    // Any local process can reach the port: only the helper's own socket
    // (or that of a process it started) is taken.
    if (ours_ec || theirs_ec || !helper_running_ || !peer_belongs_to(pid_, ours, theirs)) {
      log_->warn("wallet session: refused a connection that is not the helper's");
      error_code ignored;
      peer.close(ignored);
      // The helper's own connection may still be on its way.
      if (acceptor_.is_open()) start_accept();
      return;
    }
  }
  error_code ignored;
  acceptor_.close(ignored);
  if (ec) {
    connection_error(ec);
    return;
  }
  connection_ = std::move(peer);
  // Read and write handlers carry the serial they started with, so a late completion from an
  // earlier connection is ignored.
  ++connection_serial_;
  on_connected();
}

void session::on_connected() {
  set_failed(false);
  send_supported_hooks();
  set_unchoke_slots(unchoke_slots_);
  read_header();
}

void session::read_header() {
  asio::async_read(
      connection_, asio::buffer(read_buffer_.data(), 2),
      guarded([this, serial = connection_serial_](error_code const& ec, std::size_t n) {
        if (serial != connection_serial_) return;
        if (ec || n < 2) return on_read_error(ec);
        // The length is worked out before read_payload reuses the buffer: bytes 2c 01 give 44 +
        // 256 = 300.
        read_payload(frame_length(std::span<char const, 2>(read_buffer_.data(), 2)));
      }));
}

void session::read_payload(std::size_t length) {
  asio::async_read(
      connection_, asio::buffer(read_buffer_.data(), length),
      guarded([this, length, serial = connection_serial_](error_code const& ec, std::size_t) {
        if (serial != connection_serial_) return;
        if (ec) return on_read_error(ec);
        lt::error_code decode_error;
        auto const node = decode_payload({read_buffer_.data(), length}, decode_error);
        if (decode_error) return connection_error(decode_error);
        if (node.type() != lt::bdecode_node::dict_t ||
            node.dict_find_string("method").type() != lt::bdecode_node::string_t)
          return connection_error({});
        // The decoded message points into read_buffer_, so the next read starts only after the
        // command has finished with it.
        handle_message(node);
        // A command may have ended the connection.
        if (serial == connection_serial_ && connection_.is_open()) read_header();
      }));
}

void session::on_read_error(error_code const& ec) {
  // A helper that dies closes its socket before its exit can be collected:
  // give the exit a moment to come first, so that the core sees the
  // termination before the lost connection.
  bool const ours = ec == asio::error::operation_aborted;
  if (ours || stopped_ || !helper_running_ || timing_.exit_grace.count() <= 0) {
    connection_error(ec);
    return;
  }
  // Held until the grace timer, the exit or stop takes it. Each clears it first, so the loss is
  // raised once.
  held_read_error_ = ec;
  grace_timer_.expires_at(deadline_after(timing_.exit_grace));
  grace_timer_.async_wait(guarded([this](error_code const& waited) {
    if (waited || !held_read_error_) return;
    auto const e = *held_read_error_;
    held_read_error_.reset();
    connection_error(e);
  }));
}

void session::handle_message(lt::bdecode_node const& message) {
  auto const found = message.dict_find_string_value("method");
  std::string_view const method(found.data(), found.size());
  for (auto const& c : commands) {
    if (c.method == method) {
      (this->*c.handler)(message);
      return;
    }
  }
}

void session::send(lt::entry const& message) {
  if (!connection_.is_open()) return;
  auto frame = encode_frame(message);
  if (!frame) {
    log_->warn("wallet session: dropped a message too long to frame");
    return;
  }
  queue_.push_back(std::move(*frame));
  if (in_flight_.empty()) start_write();
}

// in_flight_ refers to bytes owned by queue_, so frames stay queued until they are written. If B
// and C are sent while A is being written, A's completion erases one frame and then B and C go out
// in one write.
void session::start_write() {
  in_flight_.clear();
  in_flight_.reserve(queue_.size());
  for (auto const& f : queue_) in_flight_.emplace_back(f.data(), f.size());
  ++write_count_;
  asio::async_write(connection_, in_flight_,
                    guarded([this, serial = connection_serial_](error_code const& ec, std::size_t) {
                      if (serial != connection_serial_) return;
                      auto const written = in_flight_.size();
                      in_flight_.clear();
                      if (ec) {
                        // The pending read reports the loss.
                        close_connection();
                        return;
                      }
                      queue_.erase(queue_.begin(),
                                   queue_.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(written, queue_.size())));
                      if (!queue_.empty()) start_write();
                    }));
}

void session::close_connection() {
  error_code ignored;
  connection_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  connection_.close(ignored);
}

void session::on_exit(std::int32_t exit_value, error_code const& error) {
  // Cleared before anything below can reach supervise, which would otherwise arm the kill timer
  // for a process that has ended.
  helper_running_ = false;
  log_->info("wallet helper {} ended: {} ({})", pid_, exit_value, error.message());
  kvtwallet::alert_wallet_terminated t;
  t.exit_code = exit_value;
  t.error = error;
  raise(t);
  kill_timer_.cancel();
  error_code ignored;
  acceptor_.close(ignored);
  set_failed(!stopped_);
  if (held_read_error_) {
    // The read failed already: its report follows the exit's.
    grace_timer_.cancel();
    // Copied and cleared first: a receiver that calls stop() from the alert would otherwise have
    // the same error reported again.
    auto const e = *held_read_error_;
    held_read_error_.reset();
    connection_error(e);
  } else if (connection_.is_open()) {
    close_connection();  // the pending read reports and supervises
  } else {
    supervise();
  }
}

void session::connection_error(error_code const& ec) {
  kvtwallet::alert_wallet_connection_lost lost;
  lost.error = ec;
  raise(lost);
  set_failed(!stopped_);
  if (connection_.is_open()) close_connection();
  supervise();
}

void session::supervise() {
  if (stopped_) return;
  if (helper_running_) {
    // A killed helper comes back here through on_exit, and the other branch then relaunches it. A
    // repeated call restarts the countdown, because expires_at cancels the earlier wait.
    kill_timer_.expires_at(deadline_after(timing_.kill_delay));
    kill_timer_.async_wait(guarded([this](error_code const& ec) {
      if (ec || stopped_ || !helper_running_ || connection_.is_open()) return;
      log_->warn("wallet helper {} lost its connection: killing it", pid_);
      exit_watcher_.kill();  // its exit then runs the exit step
    }));
  } else if (!relaunch_pending_) {
    // One exit can reach this point twice, as when a helper ends before connecting: first from
    // on_exit, then from the aborted accept. The flag lets only the first arm the timer.
    relaunch_pending_ = true;
    auto const launched = launch_time_.time_since_epoch().count();
    relaunch_delay_ns_ =
        next_relaunch_delay(relaunch_delay_ns_, launched, clock::now().time_since_epoch().count(),
                            timing_.relaunch_floor.count());
    relaunch_timer_.expires_at(deadline_after(std::chrono::nanoseconds(relaunch_delay_ns_)));
    relaunch_timer_.async_wait(guarded([this](error_code const& ec) {
      if (!ec) launch_wallet();
    }));
  }
}

void session::stop() {
  // Set before the closes, so that their aborted handlers raise the loss without marking the
  // session failed or relaunching. The helper process is not killed here.
  stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  connection_.close(ignored);
  kill_timer_.cancel();
  relaunch_timer_.cancel();
  grace_timer_.cancel();
  peers_.clear();
  extension_names_.clear();
  launch_time_ = {};
  // A relaunch that was due is dropped with the timer: start supervises anew.
  relaunch_pending_ = false;
  if (held_read_error_) {
    auto const e = *held_read_error_;
    held_read_error_.reset();
    connection_error(e);
  }
}

void session::start() {
  if (!stopped_) return;
  stopped_ = false;
  // Nothing launches at once. A helper still running without a connection is killed after
  // kill_delay, and its exit schedules the relaunch; with none running, the launch waits out the
  // relaunch delay.
  supervise();
}

void session::cancel() {
  stop();
  exit_watcher_.cancel();
}

void session::set_failed(bool failed) {
  if (failed_ == failed) return;
  failed_ = failed;
  kvtwallet::alert_wallet_status_changed s;
  s.failed = failed;
  raise(s);
}

void session::raise(kvtwallet::alert const& a) {
  if (!alert_receiver) return;
  // A receiver's exception stops here, so that the steps after an alert, such as supervise in
  // connection_error, still run.
  try {
    alert_receiver(a);
  } catch (std::exception const& e) {
    log_->error("wallet alert receiver: {}", e.what());
  } catch (...) {
    log_->error("wallet alert receiver: unknown exception");
  }
}

}  // namespace velmora::wallet
