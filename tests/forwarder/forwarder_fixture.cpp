#include "tests/forwarder/forwarder_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/base/config.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "net/resolver.hpp"
#include "tests/support/chosen_permissions.hpp"
#include "net/ascii.hpp"

namespace velmora::test::forwarder {
namespace {

using net::iequals;

}  // namespace

int answer::status() const {
  auto const line = status_line();
  auto const sp = line.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(line.c_str() + sp + 1);
}

std::string answer::status_line() const { return raw.substr(0, raw.find("\r\n")); }

std::vector<std::string> answer::header_lines() const {
  std::vector<std::string> out;
  auto const end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  std::size_t pos = raw.find("\r\n");
  while (pos < end) {
    auto const next = raw.find("\r\n", pos + 2);
    out.push_back(raw.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return out;
}

std::optional<std::string> answer::header(std::string_view name) const {
  for (auto const& line : header_lines()) {
    auto const colon = line.find(':');
    if (colon != std::string::npos && iequals(std::string_view(line).substr(0, colon), name)) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return std::nullopt;
}

std::string answer::body() const {
  auto const end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

answer exchange(std::uint16_t port, std::string const& request, std::chrono::milliseconds timeout,
                bool half_close, std::function<bool(std::size_t)> const& on_body) {
  answer out;
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto const n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto const n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.raw.append(buf, static_cast<std::size_t>(n));
    if (auto const end = out.raw.find("\r\n\r\n"); on_body && end != std::string::npos)
      if (!on_body(out.raw.size() - (end + 4))) break;
  }
  ::close(fd);
  return out;
}

velmora::permissions_interface const* token_auth::find_user(std::string_view user,
                                                            std::string_view password) const {
  static chosen_permissions const viewer({.file_data = false});
  if (user == "admin" && password == "secret") return &velmora::full_permissions::instance();
  if (user == "viewer" && password == "viewer") return &viewer;
  return nullptr;
}

// The origins are on 127.0.0.1: local targets are allowed unless a test
// says otherwise.
forwarder_test::forwarder_test()
    : saved_forward_to_local_(std::exchange(current_config().forward_to_local, true)),
      tls_origin_(ca_.issue({"origin.test", "127.0.0.1"})),
      wrong_name_origin_(ca_.issue({"other.test"})) {}

forwarder_test::~forwarder_test() {
  server_.stop();
  origin_.stop();
  tls_origin_.stop();
  wrong_name_origin_.stop();
  current_config().forward_to_local = saved_forward_to_local_;
}

void forwarder_test::start(std::function<void(http_proxy_options&)> const& tune) {
  http_proxy_options o;
  o.analytics_host = "127.0.0.1";
  o.http_port = origin_.port();
  o.https_port = tls_origin_.port();
  o.tls.extra_ca_pem = ca_.cert_pem();
  o.connect_timeout = 5s;
  o.stall_timeout = 20s;
  o.resolver = net::resolver::create();
  auto const lo = boost::asio::ip::make_address("127.0.0.1");
  o.resolver->set_override("origin.test", {lo});
  o.resolver->set_override("unreachable.test", {});
  if (tune) tune(o);
  proxy_ = std::make_unique<http_proxy>(&auth_, o);
  server_.add_handler(proxy_.get());
  server_.set_allowed_origins({ui_origin});
  server_.start(0, std::nullopt, 4);
  ASSERT_TRUE(server_.is_running());
}

std::string forwarder_test::request(std::string_view method, std::string_view target,
                                    std::string const& extra, std::string const& body) const {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port());
  if (extra.rfind("Authorization:", 0) != 0 && extra.find("\nAuthorization:") == std::string::npos)
    out += admin_header;
  out += extra;
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

answer forwarder_test::send(std::string_view method, std::string_view target,
                            std::string const& extra, std::string const& body) {
  return exchange(port(), request(method, target, extra, body));
}

std::string forwarder_test::with_token(std::string target) {
  target += target.find('?') == std::string::npos ? "?" : "&";
  return target + "token=" + token;
}

}  // namespace velmora::test::forwarder
