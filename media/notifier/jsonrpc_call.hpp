#pragma once
// One JSON-RPC 2.0 call over HTTP/1.1: a POST on a fresh connection to an
// IP endpoint (no name lookup), the reply read whole, the connection closed.
// Runs on the caller's io_context through the program's outbound client;
// every call ends within its deadline.
#include <atomic>
#include "core/base/version.hpp"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace velmora {

struct jsonrpc_error {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(jsonrpc_error const&, jsonrpc_error const&) = default;
};

// The reply's "result", its "error" (or what went wrong reading the reply),
// or a transport error (connect, write, read, time-out).
using jsonrpc_result = std::variant<nlohmann::json, jsonrpc_error, std::error_code>;

// Each call is shared by the steps in progress; it ends, and its connection
// closes, with the last of them.
class jsonrpc_call {
 public:
  using callback = std::function<void(jsonrpc_result)>;
  static constexpr std::chrono::milliseconds default_deadline{5000};
  static constexpr char const* user_agent = "VLWeb/" VELMORA_FULL_VERSION;

  // Starts the call and returns at once. `done` runs exactly once on the
  // thread that runs `io` (never inside this call), unless `io` stops
  // first; what it throws is swallowed.
  static void start(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint const& endpoint,
                    std::string_view target, std::string_view method, nlohmann::json params,
                    callback done, std::chrono::milliseconds deadline = default_deadline);

  // The body of the next call: {"id","jsonrpc","method","params"}, members
  // sorted, compact, UTF-8 (bytes that are not UTF-8 are replaced). Takes
  // the next id of the process-wide counter.
  static std::string next_body(std::string_view method, nlohmann::json params);
  // What a reply says: status 200 with a JSON body carrying "result", or an
  // error.
  static jsonrpc_result read_reply(unsigned status, std::string_view body);

  // The Host header's value: the address, and ":port" unless it is 80.
  static std::string host_header(boost::asio::ip::tcp::endpoint const& endpoint);

  // Calls started and not yet ended, in this process.
  static std::int64_t in_flight() noexcept { return live_.load(); }

  explicit jsonrpc_call(callback done);
  ~jsonrpc_call();
  jsonrpc_call(jsonrpc_call const&) = delete;
  jsonrpc_call& operator=(jsonrpc_call const&) = delete;

 private:
  void complete(jsonrpc_result result) noexcept;

  callback done_;
  static std::atomic<std::int64_t> live_;
};

}  // namespace velmora
