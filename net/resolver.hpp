#pragma once
// Host-name lookups for the outbound client, with the one thing Asio's own
// resolver lacks: an abort that ends every pending lookup now (shutdown) and
// refuses later ones. IP literals need no lookup. Host overrides map a name
// to fixed addresses (configuration, and tests that must stay on loopback).
//
// Thread safety: every member may be called from any thread. Handlers run on
// the executor given to async_resolve, never inside async_resolve itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::net {

class resolver : public std::enable_shared_from_this<resolver> {
 public:
  using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;
  using handler = std::function<void(std::error_code, endpoint_list)>;
  using ticket = std::uint64_t;

  static std::shared_ptr<resolver> create() { return std::make_shared<resolver>(); }
  resolver() = default;
  resolver(resolver const&) = delete;
  resolver& operator=(resolver const&) = delete;

  // Looks `host` up and hands the endpoints (with `port`) to `h` on `ex`,
  // exactly once: errc::name_not_resolved when there is no address,
  // errc::timed_out after `timeout`, errc::aborted when cancelled. The ticket
  // names the lookup for cancel(ticket).
  ticket async_resolve(boost::asio::any_io_executor ex, std::string host, std::uint16_t port,
                       std::chrono::milliseconds timeout, handler h);

  void cancel(ticket t);  // ends one lookup with errc::aborted
  void cancel_all();      // ends every pending lookup; later lookups still work
  void abort();           // cancel_all, and every later lookup ends with errc::aborted
  bool aborted() const;

  // `host` (case-insensitive) resolves to `addresses`, in this order.
  void set_override(std::string const& host, std::vector<boost::asio::ip::address> addresses);
  void clear_overrides();

  struct lookup;  // one pending lookup (internal)

 private:
  friend struct lookup;
  void forget(ticket t);

  mutable std::mutex mutex_;  // guards the members below
  bool aborted_ = false;
  ticket next_ticket_ = 1;
  std::map<ticket, std::weak_ptr<lookup>> pending_;
  std::map<std::string, std::vector<boost::asio::ip::address>> overrides_;
};

}  // namespace velmora::net
