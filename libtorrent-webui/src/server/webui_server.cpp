#include "libtorrent-webui/src/server/webui_server.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/config.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/server/cors_origins.hpp"

namespace velmora {

namespace {

// Debian's civetweb may be built with a callback that our header hides
// behind an experimental switch; the zeroed reserve keeps civetweb from
// reading past our structure whichever layout it has. Every callback we set
// comes before that optional member.
struct padded_callbacks {
  mg_callbacks callbacks;
  std::array<std::byte, 256> reserve;
};

webui_server* server_of(mg_connection const* conn) {
  if (!conn) return nullptr;
  auto const* info = ::mg_get_request_info(conn);
  return info ? static_cast<webui_server*>(info->user_data) : nullptr;
}

// The reply to a request whose handler failed: 500 while nothing went out,
// else the connection is cut so the client sees a broken reply, not a
// complete-looking one.
int answer_failure(velmora::http_request& req) noexcept {
  try {
    if (!req.wrote_anything()) {
      begin_reply(req, "500 Internal Server Error");
      req.write("Content-Length: 0\r\nConnection: close\r\n\r\n");
      return 500;
    }
    req.abort();
  } catch (...) {
  }
  return 500;
}

// A body the handler did not read to its end is not read by civetweb either
// (it would wait for every declared byte, however slowly they come): the
// connection is shut down after the reply, which ends the request.
void close_if_body_left(velmora::http_request& req) noexcept {
  try {
    if (req.body_pending()) req.abort();
  } catch (...) {
  }
}

// Opens and drops one connection to the server's own port on 127.0.0.1.
void poke_listener(std::uint16_t port) noexcept {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  ::close(fd);
}

}  // namespace

webui_server::webui_server(std::shared_ptr<spdlog::logger> log)
    : log_(log ? std::move(log) : spdlog::default_logger()),
      handlers_(std::make_shared<handler_list const>()) {}

webui_server::~webui_server() { stop(); }

void webui_server::start(int port, std::optional<std::string> const& certificate,
                         int thread_count) {
  std::lock_guard lock(lifecycle_mutex_);
  stop_locked();
  services_.set_stopping(false);
  port_ = port;
  services_.long_requests().set_limits(
      long_limits_ ? *long_limits_ : velmora::long_request_limits::for_workers(thread_count));
  if (port == 0) {
    context_ = try_start(0, certificate, thread_count);
  } else {
    for (;;) {
      if (port_ + 2 <= 65535) {
        if (auto* ctx = try_start(port_, certificate, thread_count)) {
          context_ = ctx;
          break;
        }
      }
      if (port_ > port + 10) break;
      ++port_;
    }
  }
  auto* ctx = context_.load();
  if (!ctx) return;
  std::array<mg_server_port, 3> ports{};
  int const n = ::mg_get_server_ports(ctx, static_cast<int>(ports.size()), ports.data());
  services_.set_bound_port(n > 0 ? ports[0].port : 0);
  // Upgrade requests that no handler claims in begin_request reach the
  // handlers' websocket operations through this.
  ::mg_set_websocket_handler(ctx, "/", &webui_server::websocket_connect, nullptr,
                             &webui_server::websocket_data, nullptr, this);
}

mg_context* webui_server::try_start(int first_port, std::optional<std::string> const& certificate,
                                    int thread_count) {
  std::string const suffix = certificate ? "s" : "";
  std::string const address =
      bind_address_ ? *bind_address_ : (velmora::current_config().loopback ? "127.0.0.1" : "");
  std::string const prefix = address.empty() ? "" : address + ":";
  std::string ports;
  if (first_port == 0) {
    ports = fmt::format("{}0{}", prefix, suffix);
  } else {
    for (int i = 0; i < 3; ++i) {
      if (i) ports += ',';
      ports += fmt::format("{}{}{}", prefix, first_port + i, suffix);
    }
  }
  std::string const threads = std::to_string(thread_count);

  std::vector<std::string> options;
  if (certificate) options.insert(options.end(), {"ssl_certificate", *certificate});
  options.insert(options.end(), {
                                    "listening_ports",
                                    ports,
                                    "num_threads",
                                    threads,
                                    "request_timeout_ms",
                                    "10000",
                                    // Several replies are close-delimited.
                                    "enable_keep_alive",
                                    "no",
                                    // Handlers see the path with its dot segments
                                    // and the query exactly as sent.
                                    "decode_url",
                                    "no",
                                    "decode_query_string",
                                    "no",
                                    // add_cors_headers is the only CORS policy.
                                    "access_control_allow_origin",
                                    "",
                                    "access_control_allow_methods",
                                    "",
                                    "access_control_allow_headers",
                                    "",
                                });
  std::vector<char const*> argv;
  argv.reserve(options.size() + 1);
  for (auto const& o : options) argv.push_back(o.c_str());
  argv.push_back(nullptr);

  padded_callbacks cb{};
  cb.callbacks.begin_request = &webui_server::begin_request;
  cb.callbacks.end_request = &webui_server::end_request;
  cb.callbacks.log_message = &webui_server::log_message;
  return ::mg_start(&cb.callbacks, this, argv.data());
}

void webui_server::stop() {
  services_.set_stopping(true);
  std::lock_guard lock(lifecycle_mutex_);
  stop_locked();
}

void webui_server::stop_locked() {
  services_.set_stopping(true);
  auto* ctx = context_.exchange(nullptr);
  if (!ctx) return;
  // civetweb's listening thread notices the stop only when its poll of the
  // listening sockets returns, up to two seconds later; a connection to
  // itself wakes it at once.
  int const port = services_.exchange_bound_port(0);
  std::atomic<bool> stopped{false};
  std::optional<std::thread> waker;
  try {
    waker.emplace([&stopped, port] {
      for (int i = 0; i < 100 && !stopped.load() && port > 0; ++i) {
        poke_listener(static_cast<std::uint16_t>(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  } catch (...) {
    // Without the waker the stop only takes longer.
  }
  ::mg_stop(ctx);
  stopped = true;
  if (waker) waker->join();
  services_.bodies().stop();
}

void webui_server::set_long_request_limits(velmora::long_request_limits limits) {
  std::lock_guard lock(lifecycle_mutex_);
  long_limits_ = limits;
  services_.long_requests().set_limits(limits);
}

void webui_server::add_handler(http_handler* handler) {
  std::lock_guard lock(handlers_mutex_);
  auto next = std::make_shared<handler_list>(*handlers_);
  next->push_back(handler);
  handlers_ = std::move(next);
}

void webui_server::remove_handler(http_handler* handler) {
  std::lock_guard lock(handlers_mutex_);
  auto next = std::make_shared<handler_list>(*handlers_);
  auto it = std::find(next->begin(), next->end(), handler);
  if (it == next->end()) return;
  next->erase(it);
  handlers_ = std::move(next);
}

std::shared_ptr<webui_server::handler_list const> webui_server::handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return handlers_;
}

void webui_server::set_bind_address(std::string address) {
  std::lock_guard lock(lifecycle_mutex_);
  bind_address_ = std::move(address);
}

bool webui_server::dispatch(velmora::http_request& req) {
  auto const list = handlers();
  for (auto* h : *list)
    if (h->handle_http(req)) return true;
  return false;
}

int webui_server::begin_request(mg_connection* conn) {
  auto* self = server_of(conn);
  if (!self) return 0;
  std::optional<velmora::http_request> req;
  try {
    req.emplace(conn, &self->services_);
    // A zero byte would cut the path short for any handler that hands it
    // to a C interface.
    if (req->raw_path().find('\0') != std::string_view::npos) {
      begin_reply(*req, "400 Bad Request");
      req->write("Content-Length: 0\r\nConnection: close\r\n\r\n");
      close_if_body_left(*req);
      return 400;
    }
    bool const handled = self->dispatch(*req);
    req->finish_head();
    if (!handled) return 0;
    close_if_body_left(*req);
    return 1;
  } catch (std::exception const& e) {
    try {
      self->log_->error("Request failed: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      self->log_->error("Request failed: unknown exception");
    } catch (...) {
    }
  }
  if (!req) return 500;
  int const status = answer_failure(*req);
  close_if_body_left(*req);
  return status;
}

void webui_server::end_request(mg_connection const* conn, int /*status*/) {
  try {
    auto* self = server_of(conn);
    if (!self) return;
    velmora::http_request const req(const_cast<mg_connection*>(conn), &self->services_);
    auto const list = self->handlers();
    for (auto* h : *list) h->handle_end_request(req);
  } catch (...) {
  }
}

int webui_server::log_message(mg_connection const* /*conn*/, char const* message) {
  std::fprintf(stderr, "%s\n", message ? message : "");
  return 1;
}

int webui_server::websocket_connect(mg_connection const* conn, void* server) {
  try {
    auto* self = static_cast<webui_server*>(server);
    velmora::http_request req(const_cast<mg_connection*>(conn), &self->services_);
    auto const list = self->handlers();
    for (auto* h : *list)
      if (h->handle_websocket_connect(req)) return 0;
  } catch (...) {
  }
  return 1;
}

int webui_server::websocket_data(mg_connection* conn, int bits, char* data, std::size_t length,
                                 void* server) {
  try {
    auto* self = static_cast<webui_server*>(server);
    velmora::http_request req(conn, &self->services_);
    auto const list = self->handlers();
    for (auto* h : *list)
      if (h->handle_websocket_data(req, bits, std::span<char const>(data, length))) return 1;
  } catch (...) {
  }
  return 0;
}

}  // namespace velmora
