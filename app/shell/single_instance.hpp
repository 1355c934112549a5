#pragma once
// One running instance per user. The runtime folder ($XDG_RUNTIME_DIR/velmora,
// else velmora-<uid> in the temporary folder) holds "instance.lock", locked
// with flock for as long as the instance runs, and "instance.sock", where it
// takes the files and links of later launches. Both descriptors are
// close-on-exec: a program that replaces itself with execv finds the lock free.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

namespace velmora {

// The runtime folder is not a folder of ours with mode 0700.
class runtime_folder_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runtime folder, created 0700 when missing; throws runtime_folder_error
// when it is a symbolic link, not a folder, another user's, or open to others.
std::filesystem::path runtime_folder();

// The lock of the running instance. Any thread.
class instance_lock {
 public:
  // Tries the lock in folder; never blocks.
  explicit instance_lock(std::filesystem::path folder);
  ~instance_lock();
  instance_lock(instance_lock const&) = delete;
  instance_lock& operator=(instance_lock const&) = delete;

  // True when this process holds the lock: it is the running instance.
  bool held() const { return fd_ >= 0 && held_; }
  // Tries again (a primary that went away leaves the lock free).
  bool try_again();
  // The lock is held by another process.
  bool another_instance_running() const { return !held(); }
  std::filesystem::path const& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
  bool held_ = false;
};

// The running instance's end: listens on instance.sock (replacing a stale
// one) and hands every accepted list to on_items, on a thread of its own
// (the caller posts to its loop). Accepts only the same user, a message of at
// most 64 KiB that is a JSON array of strings, sent within 5 s; a refused one
// is logged once and answered "refused", accepted ones "ok".
class handover_server {
 public:
  using items_callback = std::function<void(std::vector<std::string>)>;
  // Requires the instance lock to be held in folder. Throws std::system_error
  // when the socket cannot be made.
  handover_server(std::filesystem::path const& folder, items_callback on_items,
                  std::shared_ptr<spdlog::logger> log = nullptr);
  // Stops the thread and removes the socket.
  ~handover_server();
  handover_server(handover_server const&) = delete;
  handover_server& operator=(handover_server const&) = delete;

 private:
  void serve();
  void serve_one(int fd);
  void refuse(int fd, char const* why);

  std::filesystem::path path_;
  items_callback on_items_;
  std::shared_ptr<spdlog::logger> log_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends serve()
  std::thread thread_;
};

enum class launch_role { primary, handed_over, failed };

// A launch: takes the instance lock, or hands items to the instance that
// holds it and waits for its "ok". While the lock is held but nobody answers
// yet (the running instance is still starting) it tries again, up to limit;
// a lock that becomes free makes this launch the primary.
launch_role claim_or_hand_over(instance_lock& lock, std::vector<std::string> const& items,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmora
