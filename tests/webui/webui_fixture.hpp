#pragma once
// A real server on a port the system picks, with the web-UI handler, the
// "/store" face and a last handler that records what nobody claimed; the
// accounts "admin" (full rights), "guest" (read-only) and the local-API
// account; a loopback engine.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/session.hpp>

#include "core/store/general_store.hpp"
#include "libtorrent-webui/src/auth/auth.hpp"
#include "libtorrent-webui/src/server/http_handler.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "libtorrent-webui/src/store/general_store_http.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/webui_zip.hpp"

namespace velmora::test {

// Answers every request that reaches it with 404 and the marker body
// "unclaimed", so tests can tell "left to the next handler" apart.
class unclaimed_handler : public http_handler {
 public:
  bool handle_http(velmora::http_request& req) override;
};

std::string base64_encode(std::string_view in);
std::string basic_header(std::string const& user, std::string const& password);

class webui_test : public sandbox_test {
 protected:
  webui_test();
  ~webui_test() override;

  // The archive "webui.zip" in the resources folder or the data folder.
  std::string resources_archive() const;
  std::string data_archive() const;
  // A loose file below the resources folder's "webui/".
  void write_loose(std::string const& name, std::string const& content) const;

  // Starts the server with the handlers registered (web UI, store, unclaimed).
  void start_server(int threads = 8);
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->bound_port()); }

  raw_reply send(std::string_view request) { return raw_http_exchange(port(), request); }
  // "GET target" with extra header lines (each ending in "\r\n").
  raw_reply get(std::string const& target, std::string const& headers = "");
  raw_reply request(std::string const& method, std::string const& target,
                    std::string const& headers = "", std::string const& body = "");

  std::string admin_auth() const { return basic_header("admin", "secret"); }
  std::string guest_auth() const { return basic_header("guest", "guest"); }
  std::string const& token() const { return auth_->token; }
  std::string const& local_user() const { return local_user_; }

  std::unique_ptr<lt::session> ses_;
  std::unique_ptr<velmora::auth> auth_;
  log_capture webui_log_{"webui"};
  log_capture store_log_{"general-store"};
  std::unique_ptr<general_store> store_;
  std::unique_ptr<velmora::velmora_webui> webui_;
  std::unique_ptr<velmora::general_store_http> store_http_;
  unclaimed_handler unclaimed_;
  std::unique_ptr<webui_server> server_;

 private:
  std::string local_user_;
};

// The web UI files most tests serve from the resources archive.
std::vector<zip_entry> sample_webui();

}  // namespace velmora::test
