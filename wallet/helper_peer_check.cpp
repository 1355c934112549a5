/*
 * Ties a loopback connection to a process by way of the socket's inode. peer_belongs_to looks up
 * the peer's socket in /proc/net/tcp, then searches the descriptors of root and its descendants
 * for a link to that inode. The process tree is rebuilt from /proc on each search that root itself
 * does not satisfy, so the answer holds only for the moment of the call. Whatever cannot be read
 * or found counts as not belonging.
 */
#include "wallet/helper_peer_check.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::wallet {

namespace {

// Bounds on what /proc may hold; beyond them the check fails closed.
constexpr std::size_t max_tcp_lines = 1'000'000;
constexpr std::size_t max_processes = 100'000;
constexpr std::size_t max_fds_per_process = 1'000'000;

// "0100007F:1F90": the address as the kernel prints it (its raw network-order
// word in host order), then the port.
std::string proc_net_tcp_address(boost::asio::ip::tcp::endpoint const& ep) {
  // to_v4 throws for an IPv6 address, so the caller checks the family first.
  auto const bytes = ep.address().to_v4().to_bytes();
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data(), sizeof word);
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "%08X:%04X", word, static_cast<unsigned>(ep.port()));
  return buf.data();
}

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Picks the process directories out of /proc: the whole name must be a positive number, so 123
// passes while self and 12a do not.
std::optional<pid_t> as_pid(char const* name) {
  pid_t pid = 0;
  auto const end = name + std::strlen(name);
  auto const [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc{} || p != end || pid <= 0) return std::nullopt;
  return pid;
}

// Parent of every process, from /proc/<pid>/stat ("pid (comm) state ppid ...";
// comm may hold spaces and parentheses).
std::unordered_map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::unordered_map<pid_t, std::vector<pid_t>> out;
  dir_ptr proc(::opendir("/proc"));
  if (!proc) return out;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(proc.get())) {
    auto const pid = as_pid(e->d_name);
    if (!pid) continue;
    if (++seen > max_processes) break;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    // The process may have ended since readdir returned its name; it is then left out.
    if (!std::getline(in, line)) continue;
    // The last parenthesis ends comm: in "42 (a) b) S 7" the rest is "S 7", which gives parent 7.
    // Searching from the front would stop inside the name.
    auto const close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) out[ppid].push_back(*pid);
  }
  return out;
}

bool process_holds(pid_t pid, std::string_view target) {
  std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
  dir_ptr fds(::opendir(dir.c_str()));
  if (!fds) return false;
  std::array<char, 64> link{};
  std::size_t seen = 0;
  while (dirent* e = ::readdir(fds.get())) {
    if (++seen > max_fds_per_process) break;
    if (e->d_name[0] == '.') continue;
    // readlinkat adds no terminating null, so the length comes from n. A link cut off at 64 bytes
    // cannot match by mistake, since the target has at most 29 characters.
    auto const n = ::readlinkat(::dirfd(fds.get()), e->d_name, link.data(), link.size());
    if (n > 0 && std::string_view(link.data(), static_cast<std::size_t>(n)) == target) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> tcp_socket_inode(boost::asio::ip::tcp::endpoint const& local,
                                              boost::asio::ip::tcp::endpoint const& remote) {
  if (!local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
  std::string const want_local = proc_net_tcp_address(local);
  std::string const want_remote = proc_net_tcp_address(remote);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  for (std::size_t n = 0; n < max_tcp_lines && std::getline(in, line); ++n) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    // Inode 0 marks a row whose socket no process holds any more, such as one in TIME_WAIT.
    if (loc == want_local && rem == want_remote && inode != 0) return inode;
  }
  return std::nullopt;
}

bool process_tree_holds_socket(pid_t root, std::uint64_t inode) {
  std::string const target = "socket:[" + std::to_string(inode) + "]";
  // Looking at root first spares the scan of all of /proc when root holds the socket itself.
  if (process_holds(root, target)) return true;
  auto const children = children_by_parent();
  std::vector<pid_t> pending{root};
  std::size_t visited = 0;
  // Depth-first over the snapshot. No set of seen pids is kept; the count of visited children is
  // what bounds the walk.
  while (!pending.empty() && visited < max_processes) {
    pid_t const parent = pending.back();
    pending.pop_back();
    auto const it = children.find(parent);
    if (it == children.end()) continue;
    for (pid_t const child : it->second) {
      if (++visited > max_processes) break;
      if (process_holds(child, target)) return true;
      pending.push_back(child);
    }
  }
  return false;
}

bool peer_belongs_to(pid_t root, boost::asio::ip::tcp::endpoint const& ours,
                     boost::asio::ip::tcp::endpoint const& theirs) {
  // Pid 0 is the listed parent of init, so a root of 0 would take in nearly every process.
  if (root <= 0) return false;
  // The ends are swapped because the peer's socket has theirs as its local address. A loopback
  // connection has a row for each end, and the other row is our own socket.
  auto const inode = tcp_socket_inode(theirs, ours);
  return inode && process_tree_holds_socket(root, *inode);
}

}  // namespace velmora::wallet
