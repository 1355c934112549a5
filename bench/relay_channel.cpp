// Keep-alive round trips through the relayed request channel: the fake
// relay, as the channel's client, sends "/gui/keepalive" requests one after
// another over the attached connection and reads each answer. The baseline,
// in the same run and with the same client, is a minimal Beast keep-alive
// server on a thread of its own that writes the same answer. Prints
// requests/s and p99 of both and the ratio channel/baseline (goal >= 0.8).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <libtorrent/session.hpp>
#include <spdlog/logger.h>

#include "core/settings/save_settings.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"
#include "net/io_thread.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t warmup = 2000;
constexpr std::size_t per_round = 20000;
constexpr int rounds = 3;
char const request[] = "GET /gui/keepalive?t=1 HTTP/1.1\r\nHost: relay\r\nx-orvik-rid: 42\r\n\r\n";

// One connection served until it closes: the channel's answer, nothing else.
asio::awaitable<void> serve(tcp::socket s) {
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(s, buffer, req, asio::use_awaitable);
      http::response<http::string_body> a(http::status::ok, req.version());
      a.set(http::field::content_type, "text/html");
      a.set(http::field::connection, "keep-alive");
      a.set(http::field::cache_control, "no-cache");
      if (auto it = req.find("x-orvik-rid"); it != req.end()) a.insert("x-orvik-rid", it->value());
      a.content_length(0);
      co_await http::async_write(s, a, asio::use_awaitable);
    }
  } catch (...) {
  }
}

asio::awaitable<void> listen(tcp::acceptor& a) {
  for (;;) {
    auto s = co_await a.async_accept(asio::use_awaitable);
    asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
  }
}

struct figures {
  double requests_per_second = 0;
  double p99_us = 0;
};

figures measure(std::vector<std::chrono::nanoseconds> times) {
  figures f;
  if (times.empty()) return f;
  std::chrono::nanoseconds total{0};
  for (auto t : times) total += t;
  std::sort(times.begin(), times.end());
  f.requests_per_second =
      static_cast<double>(times.size()) / std::chrono::duration<double>(total).count();
  f.p99_us = std::chrono::duration<double, std::micro>(times[times.size() * 99 / 100]).count();
  return f;
}

}  // namespace

int main() {
  velmora::test::temp_dir dir;
  auto ses = velmora::test::make_loopback_session();
  velmora::save_settings settings(*ses, (dir.path() / "settings.dat").string());
  settings.set_str("webui.vlconnect_username", "bench");

  // The client under test, on a thread of its own as on the engine's.
  velmora::test::fake_relay relay({"127.0.0.1"});
  velmora::net::io_thread network;
  velmora::remote_options o;
  o.relay_host = "127.0.0.1";
  o.relay_port = relay.port();
  auto client = std::make_shared<velmora::remote_connection>(
      network.context(), *ses, std::make_shared<spdlog::logger>("remote"),
      std::array<std::uint8_t, 16>{}, 6261, settings, nullptr, o);
  client->start();
  if (!relay.wait_for_channel(1)) {
    std::fprintf(stderr, "the client did not attach\n");
    return 1;
  }
  velmora::test::fake_relay baseline_client({"127.0.0.1"});

  // The baseline server.
  velmora::net::io_thread server_thread;
  tcp::acceptor acceptor(server_thread.context(),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server_thread.context(), listen(acceptor), asio::detached);
  if (!baseline_client.connect_channel(acceptor.local_endpoint().port())) {
    std::fprintf(stderr, "the baseline server did not answer\n");
    return 1;
  }

  relay.round_trips(request, warmup);
  baseline_client.round_trips(request, warmup);
  figures best_channel, best_baseline;
  for (int r = 0; r < rounds; ++r) {
    auto const c = measure(relay.round_trips(request, per_round));
    auto const b = measure(baseline_client.round_trips(request, per_round));
    if (c.requests_per_second > best_channel.requests_per_second) best_channel = c;
    if (b.requests_per_second > best_baseline.requests_per_second) best_baseline = b;
  }
  std::printf("%zu keep-alive round trips per round, best of %d\n", per_round, rounds);
  std::printf("through the relayed channel: %.0f requests/s, p99 %.1f us\n",
              best_channel.requests_per_second, best_channel.p99_us);
  std::printf("minimal Beast keep-alive server: %.0f requests/s, p99 %.1f us\n",
              best_baseline.requests_per_second, best_baseline.p99_us);
  std::printf("ratio channel/baseline: %.3f (goal >= 0.8)\n",
              best_baseline.requests_per_second > 0
                  ? best_channel.requests_per_second / best_baseline.requests_per_second
                  : 0.0);
  client->stop();
  relay.stop();
  baseline_client.stop();
  server_thread.stop();
  return 0;
}
