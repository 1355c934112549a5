// A stand-in for the wallet helper, for tests and benchmarks.
//
//   velmora-wallet-standin PORT [ARGS...] [hval/ID]
//
// Connects to 127.0.0.1:PORT, speaks the helper framing (2-byte
// little-endian length, one bencoded dictionary), answers "supported_hooks"
// with "register_extensions" and exits with 0 when the connection reaches
// its end. What else it does comes from a JSON script in the environment
// variable VELMORA_WALLET_STANDIN_<ID> (ID from the "hval/ID" argument); an
// array of scripts gives one per run, counted by the log's "start" lines.
// Script keys (all optional):
//   "log": path     JSON lines go here (default: standin-<ID>.log in the cwd)
//   "quiet": true   no line per message
//   "ignore_sigterm": true
//   "wait_file": path        connect only once this file exists
//   "via_child": true        a child process makes the connection; the
//                            parent exits with the child's exit code
//   "register": message      the answer to "supported_hooks" (null: none)
//   "send": [item...]        written right after connecting; an item is a
//                            message (JSON object -> bencoded dictionary) or
//                            {"raw_hex": "..."} written as it is
//   "then": "close_stay" | "close_exit"   after "send" and the two messages
//                            of a new connection: close the socket and stay
//                            alive, or exit
//   "reply": {method: [message...]}  sent on each message of that method;
//                            the string "$peer_id" stands for its "peer_id"
//   "exit": {"code": N | "signal": S, "on": method | "after_ms": T |
//            "before_connect": true}
//                            exit on that message, or T ms after
//                            connecting, or before connecting
//   "eof": "stay"            at the end of the connection, stay alive
//   "ack": {"method": M, "count": N}  after every N messages of method M,
//                            sends register_extensions with version "ack"
// In messages, {"hex": "..."} is a byte string.
// Log lines: {"event":"start","pid","ppid","run","argv","cwd","fds"},
// {"event":"connected"}, {"event":"recv","msg"}, {"event":"eof"}.
// Every wait is bounded: the program ends after 10 minutes at the latest.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/wallet_standin/hex_bytes.hpp"

namespace {

using velmora::test::from_hex;
using velmora::test::to_hex;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

auto const give_up = clock_type::now() + std::chrono::minutes(10);

int log_fd = -1;
bool quiet = false;

void log_line(json line) {
  line["pid"] = ::getpid();
  std::string const text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (log_fd >= 0) [[maybe_unused]]
    auto n = ::write(log_fd, text.data(), text.size());
}

json to_json(lt::bdecode_node const& n) {
  switch (n.type()) {
    case lt::bdecode_node::dict_t: {
      json o = json::object();
      for (int i = 0; i < n.dict_size(); ++i) {
        auto const [k, v] = n.dict_at(i);
        o[std::string(k.data(), k.size())] = to_json(v);
      }
      return o;
    }
    case lt::bdecode_node::list_t: {
      json a = json::array();
      for (int i = 0; i < n.list_size(); ++i) a.push_back(to_json(n.list_at(i)));
      return a;
    }
    case lt::bdecode_node::int_t: return n.int_value();
    case lt::bdecode_node::string_t: {
      std::string_view const s(n.string_ptr(), static_cast<std::size_t>(n.string_length()));
      bool printable = true;
      for (unsigned char c : s) printable = printable && c >= 0x20 && c < 0x7f;
      if (printable) return std::string(s);
      return json{{"hex", to_hex(s)}};
    }
    default: return nullptr;
  }
}

lt::entry to_entry(json const& j, std::string const& peer_id) {
  if (j.is_object()) {
    if (j.size() == 1 && j.contains("hex")) return from_hex(j["hex"].get<std::string>());
    lt::entry e(lt::entry::dictionary_t);
    for (auto const& [k, v] : j.items()) e[k] = to_entry(v, peer_id);
    return e;
  }
  if (j.is_array()) {
    lt::entry e(lt::entry::list_t);
    for (auto const& v : j) e.list().push_back(to_entry(v, peer_id));
    return e;
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_string()) {
    auto const s = j.get<std::string>();
    return s == "$peer_id" ? peer_id : s;
  }
  return std::string();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_message(int fd, json const& message, std::string const& peer_id = {}) {
  if (message.is_object() && message.contains("raw_hex"))
    return write_all(fd, from_hex(message["raw_hex"].get<std::string>()));
  std::string frame(2, '\0');
  lt::bencode(std::back_inserter(frame), to_entry(message, peer_id));
  auto const length = frame.size() - 2;
  frame[0] = static_cast<char>(length & 0xff);
  frame[1] = static_cast<char>(length >> 8);
  return write_all(fd, frame);
}

// Reads exactly n bytes; false at the end of the stream or on an error.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int const ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    auto const got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int const own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int const fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

int count_runs(std::string const& path) {
  std::ifstream in(path);
  int runs = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"event\":\"start\"") != std::string::npos) ++runs;
  return runs;
}

void stay_alive() {
  while (clock_type::now() < give_up) ::pause();
  std::exit(0);
}

[[noreturn]] void finish(json const& how) {
  if (how.contains("signal")) {
    int const sig = how["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  ::_exit(how.value("code", 0));  // at once, as a crash or a quick exit would
}

int connect_to(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int converse(int fd, json const& script) {
  log_line({{"event", "connected"}});
  for (auto const& item : script.value("send", json::array())) send_message(fd, item);
  auto const then = script.value("then", std::string());
  if (then == "close_stay" || then == "close_exit") {
    // Only once the connection was accepted (the session accepts no socket
    // that is already closed), and with nothing left unread (which would
    // turn the close into a reset).
    std::vector<char> frame(65536);
    for (int i = 0; i < 2; ++i) {
      if (!read_exact(fd, frame.data(), 2)) break;
      auto const length = static_cast<std::uint8_t>(frame[0]) |
                          static_cast<std::size_t>(static_cast<std::uint8_t>(frame[1])) << 8;
      if (!read_exact(fd, frame.data(), length)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (then == "close_exit") return 0;
    stay_alive();
  }
  json const exit_rule = script.value("exit", json::object());
  json const replies = script.value("reply", json::object());
  json const ack = script.value("ack", json::object());
  std::int64_t acked = 0;
  std::vector<char> buffer(65536);
  while (true) {
    if (!read_exact(fd, buffer.data(), 2)) break;
    std::size_t const length = static_cast<std::uint8_t>(buffer[0]) |
                               static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[1])) << 8;
    if (!read_exact(fd, buffer.data(), length)) break;
    lt::error_code ec;
    auto const msg = lt::bdecode({buffer.data(), static_cast<std::ptrdiff_t>(length)}, ec);
    if (ec || msg.type() != lt::bdecode_node::dict_t) {
      log_line({{"event", "bad_frame"}, {"length", length}});
      continue;
    }
    auto const found = msg.dict_find_string_value("method");
    std::string const method(found.data(), found.size());
    if (!quiet) log_line({{"event", "recv"}, {"msg", to_json(msg)}});
    if (method == "supported_hooks") {
      json const reg = script.value("register", json{{"method", "register_extensions"},
                                                     {"version", "standin-1"},
                                                     {"webui_port", 0},
                                                     {"msgs", json::array()}});
      if (!reg.is_null()) send_message(fd, reg);
    }
    if (replies.contains(method))
      for (auto const& r : replies[method])
        send_message(fd, r, std::string(msg.dict_find_string_value("peer_id").to_string()));
    if (!ack.empty() && method == ack.value("method", std::string()) &&
        ++acked % std::max<std::int64_t>(1, ack.value("count", std::int64_t{1})) == 0)
      send_message(fd, json{{"method", "register_extensions"}, {"version", "ack"}});
    if (!exit_rule.empty() && exit_rule.value("on", std::string()) == method) finish(exit_rule);
  }
  log_line({{"event", "eof"}});
  if (script.value("eof", std::string()) == "stay") stay_alive();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto const fds = open_fds();
  if (argc < 2) return 2;
  std::string id;
  for (int i = 2; i < argc; ++i)
    if (std::strncmp(argv[i], "hval/", 5) == 0) id = argv[i] + 5;
  for (char& c : id)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';

  json script = json::object();
  if (char const* text = std::getenv(("VELMORA_WALLET_STANDIN_" + id).c_str()))
    script = json::parse(text, nullptr, false);
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  std::string log_path = std::string(cwd) + "/standin-" + id + ".log";
  json const first = script.is_array() ? (script.empty() ? json::object() : script[0]) : script;
  log_path = first.is_object() ? first.value("log", log_path) : log_path;
  int const run = count_runs(log_path);
  if (script.is_array())
    script = script.empty()
                 ? json::object()
                 : script[std::min<std::size_t>(static_cast<std::size_t>(run), script.size() - 1)];
  if (!script.is_object()) script = json::object();
  log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  quiet = script.value("quiet", false);

  std::vector<std::string> args(argv, argv + argc);
  log_line({{"event", "start"},
            {"ppid", ::getppid()},
            {"run", run},
            {"argv", args},
            {"cwd", cwd},
            {"fds", fds}});

  if (script.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  json const exit_rule = script.value("exit", json::object());
  if (exit_rule.value("before_connect", false)) finish(exit_rule);

  if (auto const wait = script.value("wait_file", std::string()); !wait.empty()) {
    struct stat st {};
    while (::stat(wait.c_str(), &st) != 0) {
      if (clock_type::now() >= give_up) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  if (script.value("via_child", false)) {
    pid_t const child = ::fork();
    if (child < 0) return 4;
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    script.erase("via_child");
  }

  int const port = std::atoi(argv[1]);
  int const fd = connect_to(static_cast<std::uint16_t>(port));
  if (fd < 0) return 5;
  if (exit_rule.contains("after_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(exit_rule["after_ms"].get<int>()));
    finish(exit_rule);
  }
  return converse(fd, script);
}
