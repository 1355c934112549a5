/*
 * Runs a webui_server whose requests are answered by lambdas the test supplies. A test registers
 * handlers with add, calls start, then talks to the port through send. The fixture owns the
 * handlers while the server gets raw pointers to them, so the server has to stop before they are
 * destroyed.
 */
#pragma once
// A real server on a port the system picks, with handlers made from
// functions, for the server tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "libtorrent-webui/src/server/http_handler.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {

class fn_handler : public http_handler {
 public:
  using request_fn = std::function<bool(velmora::http_request&)>;
  explicit fn_handler(request_fn fn) : fn_(std::move(fn)) {}

  // False leaves the request unclaimed; if nothing else takes it, the client gets a 404.
  bool handle_http(velmora::http_request& req) override { return fn_(req); }

  request_fn fn_;
  // These hooks may stay empty, unlike fn_, which is called unchecked. No lock guards them, so set
  // them before requests arrive.
  std::function<bool(velmora::http_request&)> on_websocket_connect;
  std::function<void(velmora::http_request const&)> on_end;
  std::function<bool(int, std::string_view)> on_websocket_data;

  bool handle_websocket_connect(velmora::http_request& req) override {
    return on_websocket_connect ? on_websocket_connect(req) : false;
  }
  bool handle_websocket_data(velmora::http_request&, int bits,
                             std::span<char const> data) override {
    // The view borrows the server's buffer and has no terminator; copy it to keep it.
    return on_websocket_data ? on_websocket_data(bits, std::string_view(data.data(), data.size()))
                             : false;
  }
  void handle_end_request(velmora::http_request const& req) override {
    if (on_end) on_end(req);
  }
};

class server_test : public sandbox_test {
 protected:
  // Runs before the members below are destroyed.
  ~server_test() override { server_.stop(); }

  // Registers a handler that lives until the server has stopped.
  fn_handler& add(fn_handler::request_fn fn) {
    handlers_.push_back(std::make_unique<fn_handler>(std::move(fn)));
    // unique_ptr keeps this address valid when the vector grows.
    server_.add_handler(handlers_.back().get());
    return *handlers_.back();
  }

  void start(int threads = 4) {
    // Port 0 lets the system choose; bound_port reports the choice.
    server_.start(0, std::nullopt, threads);
    ASSERT_TRUE(server_.is_running());
    ASSERT_GT(server_.bound_port(), 0);
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }

  raw_reply send(std::string_view request) { return raw_http_exchange(port(), request); }

  // What the server logged (read once no request runs).
  std::string log_text() { return log_stream_.str(); }

  // Declared before the server so that the server stops first.
  std::vector<std::unique_ptr<fn_handler>> handlers_;
  std::ostringstream log_stream_;
  std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>(
      "server-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_stream_));
  webui_server server_{log_};
};

}  // namespace velmora::test
