#pragma once
// Loopback HTTP and HTTPS origins that serve ".torrent" files (and the
// failures around them) to tests that also drive the core's API, whose
// client declares a type of the same name as the server's reply: this
// header exposes neither.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

class torrent_origin {
 public:
  // Plain HTTP; with tls, HTTPS with a certificate for 127.0.0.1 and
  // localhost from a CA made for this origin (ca_pem()).
  explicit torrent_origin(bool tls = false);
  ~torrent_origin();
  torrent_origin(torrent_origin const&) = delete;
  torrent_origin& operator=(torrent_origin const&) = delete;

  std::string url(std::string const& path) const;
  // The CA's certificate (HTTPS only).
  std::string const& ca_pem() const;

  void serve(std::string const& path, std::vector<char> const& body,
             std::string const& content_type = "application/x-bittorrent");
  void serve_text(std::string const& path, unsigned status, std::string const& body);
  void redirect(std::string const& path, std::string const& location);
  // size filler bytes with a Content-Length.
  void serve_huge(std::string const& path, std::uint64_t size);
  // Reads the request and never answers.
  void stall(std::string const& path);

  std::size_t request_count() const;
  // The raw bytes of request i.
  std::string request(std::size_t i) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace velmora::test
