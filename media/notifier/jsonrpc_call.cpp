/*
 * Sends one JSON-RPC request as an HTTP POST and turns the outcome into a jsonrpc_result. start()
 * wraps the callback in a shared call, puts next_body()'s text into a request and hands it to
 * async_fetch. The handler then gives complete() either the transport error or what read_reply()
 * made of the reply. Once start() returns, the handler's captured pointer is what keeps the call
 * alive, and the live count falls when the last copy goes.
 */
#include "media/notifier/jsonrpc_call.hpp"

#include <string>

#include "net/http_client.hpp"

namespace velmora {

namespace {

std::atomic<std::uint64_t> next_id{0};

}  // namespace

std::atomic<std::int64_t> jsonrpc_call::live_{0};

std::string jsonrpc_call::host_header(boost::asio::ip::tcp::endpoint const& e) {
  std::string host = e.address().to_string();
  if (e.port() != 80) host += ":" + std::to_string(e.port());
  return host;
}

jsonrpc_call::jsonrpc_call(callback done) : done_(std::move(done)) { ++live_; }

jsonrpc_call::~jsonrpc_call() { --live_; }

std::string jsonrpc_call::next_body(std::string_view method, nlohmann::json params) {
  nlohmann::json body = nlohmann::json::object();
  // The counter starts at 0, so the first body carries id 0 and the second id 1.
  body["id"] = next_id.fetch_add(1);
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = std::move(params);
  // With the default error handler, dump() would throw on a file path whose bytes are not UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A 404 gives code 404 without its body being parsed. "error" is looked up before "result", so a
// reply with both counts as failed. An "error" without "code" or "message" makes at() throw, and
// the caller then gets the JSON library's own exception id as the code.
jsonrpc_result jsonrpc_call::read_reply(unsigned status, std::string_view body) {
  if (status != 200) return jsonrpc_error{static_cast<std::int32_t>(status), "HTTP error"};
  try {
    auto const reply = nlohmann::json::parse(body);
    if (reply.is_object()) {
      if (auto const e = reply.find("error"); e != reply.end())
        return jsonrpc_error{e->at("code").get<std::int32_t>(),
                             e->at("message").get<std::string>()};
      if (auto const r = reply.find("result"); r != reply.end()) return *r;
    }
    return jsonrpc_error{-1, "no result"};
  } catch (nlohmann::json::exception const& e) {
    return jsonrpc_error{e.id, e.what()};
  }
}

void jsonrpc_call::complete(jsonrpc_result result) noexcept {
  try {
    if (done_) done_(std::move(result));
  } catch (...) {
    // The caller's callback; nothing of ours to undo.
  }
  // Releases what the callback captured; a second complete() would find nothing to run.
  done_ = nullptr;
}

void jsonrpc_call::start(boost::asio::io_context& io,
                         boost::asio::ip::tcp::endpoint const& endpoint, std::string_view target,
                         std::string_view method, nlohmann::json params, callback done,
                         std::chrono::milliseconds deadline) {
  auto call = std::make_shared<jsonrpc_call>(std::move(done));

  velmora::net::request req;
  req.method = "POST";
  req.where.scheme = "http";
  req.where.host = endpoint.address().to_string();
  req.where.port = endpoint.port();
  req.where.target = std::string(target);
  req.body = next_body(method, std::move(params));
  // Built after the body is set, since Content-Length is the body's size in bytes.
  req.headers = {{"User-Agent", user_agent},
                 {"Content-Type", "application/json"},
                 {"Content-Length", std::to_string(req.body.size())},
                 {"Host", host_header(endpoint)}};

  velmora::net::fetch_options opts;
  opts.follow_redirects = false;
  opts.connect_timeout = deadline;
  opts.io_timeout = deadline;
  opts.total_timeout = deadline;
  opts.max_body_size = 1024 * 1024;

  velmora::net::async_fetch(io, std::move(req), std::move(opts),
                            [call](std::error_code ec, velmora::net::response const& res) {
                              if (ec)
                                call->complete(ec);
                              else
                                call->complete(read_reply(res.head.status, res.body));
                            });
}

}  // namespace velmora
