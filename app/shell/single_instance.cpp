/*
 * Decides whether a launch becomes the running instance or passes its items to the one already
 * there. A file lock settles who is primary; the primary then listens on a Unix socket beside the
 * lock file. A later launch connects, sends its whole message, closes its sending side and waits
 * for a short reply. The server must be created only after the lock is held, because it removes
 * whatever socket it finds in the folder.
 */
#include "app/shell/single_instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

#include "app/shell/handover_message.hpp"

namespace velmora {
namespace {

constexpr std::chrono::seconds message_limit{5};

std::system_error errno_error(char const* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Closes its descriptor at the end of the scope, so the early returns and exceptions below need no
// cleanup. A negative value is allowed: callers wrap the raw result of socket or accept4 first and
// test get() afterwards.
class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(unique_fd const&) = delete;
  unique_fd& operator=(unique_fd const&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool socket_address(std::filesystem::path const& path, sockaddr_un& addr) {
  std::string const s = path.string();
  // The terminating zero must fit too, hence >= rather than >: with the 108 bytes of sun_path on
  // Linux, the longest accepted path has 107.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A peer that has already closed gives EPIPE here; without MSG_NOSIGNAL it would raise
    // SIGPIPE, which by default ends the process.
    ssize_t const n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Gives up without a report: a sending launch notices because no "ok" comes back, and the
      // server has nothing more to do for that peer.
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes its end, at most max_size + 1 bytes, until
// deadline; false on time-out or when stop_fd becomes readable.
bool read_until_eof(int fd, int stop_fd, std::string& out, std::size_t max_size,
                    std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    // Worked out afresh in each round, so interruptions and a peer that sends byte by byte cannot
    // stretch the deadline. The cast drops fractions: with less than 1 ms left the count is 0, a
    // time-out.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int const r = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Tested before the data, so a shutdown wins over a peer that keeps sending.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return false;
    if (r == 0) continue;
    // Also reached when poll reports only a hang-up or an error on fd; read then tells which, with
    // 0 for the end or -1.
    ssize_t const n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // True here means too long, not complete: serve_one compares the size with the limit
    // afterwards.
    if (out.size() > max_size) return true;
  }
}

enum class send_result { delivered, no_listener, failed };

send_result send_message(std::filesystem::path const& socket_path, std::string const& message,
                         std::chrono::steady_clock::time_point deadline) {
  sockaddr_un addr;
  if (!socket_address(socket_path, addr)) return send_result::failed;
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return send_result::failed;
  if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0) {
    // ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on. Both can pass while
    // an instance starts or goes away, so the caller may retry; other errors are final.
    return errno == ENOENT || errno == ECONNREFUSED ? send_result::no_listener
                                                    : send_result::failed;
  }
  // The shutdown that follows marks the end of the message, since the server reads until end of
  // file. It closes one direction only, so the reply can still arrive.
  send_all(fd.get(), message);
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  if (!read_until_eof(fd.get(), -1, reply, 16, deadline)) return send_result::failed;
  return reply == "ok" ? send_result::delivered : send_result::failed;
}

}  // namespace

std::filesystem::path runtime_folder() {
  char const* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    dir = std::filesystem::path(xdg) / "velmora";
  } else {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    dir = tmp / ("velmora-" + std::to_string(::geteuid()));
  }
  std::string const s = dir.string();
  // An existing folder is fine at this point; the checks below decide whether it may be used.
  if (::mkdir(s.c_str(), 0700) != 0 && errno != EEXIST)
    throw runtime_folder_error(s + ": cannot create it: " + std::generic_category().message(errno));
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a symbolic link and report on its
  // target.
  if (::lstat(s.c_str(), &st) != 0)
    throw runtime_folder_error(s + ": " + std::generic_category().message(errno));
  if (S_ISLNK(st.st_mode)) throw runtime_folder_error(s + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw runtime_folder_error(s + " is not a folder");
  if (st.st_uid != ::geteuid()) throw runtime_folder_error(s + " belongs to another user");
  // Any permission bit for group or others is refused: 0750 & 077 leaves 050, while 0700 & 077
  // leaves 0.
  if ((st.st_mode & 077) != 0) throw runtime_folder_error(s + " is open to other users");
  return dir;
}

instance_lock::instance_lock(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::string const path = (folder_ / "instance.lock").string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw errno_error("instance.lock");
  try_again();
}

instance_lock::~instance_lock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool instance_lock::try_again() {
  // Once taken, the lock is kept until the destructor closes the descriptor, so later calls just
  // return true. LOCK_NB makes flock fail at once instead of waiting, and any failure counts as
  // not held.
  if (!held_) held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return held_;
}

handover_server::handover_server(std::filesystem::path const& folder, items_callback on_items,
                                 std::shared_ptr<spdlog::logger> log)
    : path_(folder / "instance.sock"), on_items_(std::move(on_items)), log_(std::move(log)) {
  sockaddr_un addr;
  if (!socket_address(path_, addr))
    throw std::system_error(std::make_error_code(std::errc::filename_too_long), "instance.sock");
  // The lock is ours: a socket left here belongs to an instance that is gone.
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw errno_error("socket");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    // The exception is built before close, which could overwrite errno.
    auto e = errno_error("instance.sock");
    ::close(listen_fd_);
    throw e;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    auto e = errno_error("eventfd");
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    throw e;
  }
  // Started last, because serve() uses both descriptors and the callback at once. The catch blocks
  // are needed since an exception leaving a thread function ends the whole program.
  thread_ = std::thread([this] {
    try {
      serve();
    } catch (std::exception const& e) {
      std::fprintf(stderr, "velmora: hand-over listener stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "velmora: hand-over listener stopped\n");
    }
  });
}

// Nobody reads the eventfd, so after this one write it stays readable: it ends a read in progress
// in serve_one and then the poll in serve(). The descriptors are closed only after the join, when
// the thread no longer uses them.
handover_server::~handover_server() {
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::unlink(path_.c_str());
}

void handover_server::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int const r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw errno_error("poll");
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    unique_fd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) continue;
    try {
      // Connections are handled one after another; others wait in the listen queue meanwhile. An
      // exception, for example from the callback, costs only this connection and the loop goes on.
      serve_one(fd.get());
    } catch (std::exception const& e) {
      refuse(fd.get(), e.what());
    }
  }
}

void handover_server::serve_one(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the sender cannot choose them; they are checked
  // before a byte of the message is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
    return refuse(fd, "sent by another user");
  std::string message;
  auto const deadline = std::chrono::steady_clock::now() + message_limit;
  if (!read_until_eof(fd, stop_fd_, message, max_handover_bytes, deadline))
    return refuse(fd, "not sent in time");
  if (message.size() > max_handover_bytes) return refuse(fd, "too long");
  auto items = parse_handover(message);
  if (!items) return refuse(fd, "not a JSON array of strings");
  // Runs before the "ok", so a callback that throws leads to "refused" and the launch does not
  // believe its items were taken.
  on_items_(std::move(*items));
  send_all(fd, "ok");
}

void handover_server::refuse(int fd, char const* why) {
  if (log_)
    log_->warn("Refused a hand-over from a later launch: {}", why);
  else
    std::fprintf(stderr, "velmora: refused a hand-over from a later launch: %s\n", why);
  send_all(fd, "refused");
}

launch_role claim_or_hand_over(instance_lock& lock, std::vector<std::string> const& items,
                               std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  auto const message = encode_handover(items);
  std::filesystem::path const socket_path = lock.folder() / "instance.sock";
  for (;;) {
    // Tried first in each round, so a launch takes over when the other instance exits between two
    // attempts.
    if (lock.try_again()) return launch_role::primary;
    // A list that cannot be encoded matters only when another instance holds the lock; a primary
    // never needs the message.
    if (!message) return launch_role::failed;
    switch (send_message(socket_path, *message, deadline)) {
      case send_result::delivered: return launch_role::handed_over;
      case send_result::failed: return launch_role::failed;
      case send_result::no_listener: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return launch_role::failed;
    // The running instance holds the lock and is about to listen: look again
    // shortly (bounded by limit).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora
