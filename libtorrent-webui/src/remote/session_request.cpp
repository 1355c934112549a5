// Requests of logged-in remote sessions: the body is decrypted with the
// session's keystream, "/gui/token.html" hands out the web-UI token, "/gui/"
// runs one API call on the relay worker, and every non-empty answer body is
// encrypted and written in lowercase hex. The clear errors ("No GUID", "User
// session not found", "Invalid encoding in request body") are neither
// encrypted nor logged. Network thread only, apart from the posted call.
#include <boost/asio/post.hpp>

#include "core/base/hex_digit.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"
#include "libtorrent-webui/src/remote/keystream.hpp"
#include "libtorrent-webui/src/remote/query_param.hpp"
#include "libtorrent-webui/src/remote/relay_form.hpp"
#include "libtorrent-webui/src/remote/relayed_api.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"
#include "libtorrent-webui/src/remote/remote_link.hpp"

namespace velmora {

namespace http = boost::beast::http;

namespace {

std::string_view header_of(remote_connection::relayed_request const& req, std::string_view name) {
  auto const it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return {it->value().data(), it->value().size()};
}

// The keystream offset of "X-Kv-Seq": its leading digits (none: 0),
// wrapping at 2^64 like the counter it names.
std::uint64_t leading_u64(std::string_view text) {
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The bytes of an even number of hex digits (either case); nothing otherwise.
std::optional<std::vector<std::uint8_t>> from_hex(std::span<std::uint8_t const> text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int const hi = hex_digit_value(static_cast<char>(text[2 * i]));
    int const lo = hex_digit_value(static_cast<char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

remote::counter_block counter_base(std::span<std::uint8_t const, 20> K) {
  remote::counter_block base{};
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = K[16 + i % 4];
  return base;
}

std::span<std::uint8_t const, 16> aes_key(std::span<std::uint8_t const, 20> K) {
  return K.first<16>();
}

}  // namespace

void remote_connection::seal_answer(user_session& s, relayed_answer& a) {
  auto& body = a.body();
  if (body.empty()) return;
  a.set("X-kv-seq", std::to_string(s.seq));
  std::span<std::uint8_t const, 20> const K = s.K.bytes();
  remote::keystream_cipher cipher(aes_key(K));
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  cipher.apply(bytes, counter_base(K), s.seq);
  body = velmora::to_hex_bytes(bytes);
}

bool remote_connection::on_session_request(std::shared_ptr<link> const& l, std::string const& path,
                                           std::string query, relayed_request const& req,
                                           std::shared_ptr<relayed_answer> const& a) {
  if (req.find("Access-Control-Request-Private-Network") != req.end())
    a->set("Access-Control-Allow-Private-Network", "true");
  auto const guid = guid_of(req, *a);
  if (!guid) return true;
  auto const found = sessions_.find(*guid);
  // A session counts only once its own third stage has succeeded: the
  // second alone leaves it without a key.
  if (found == sessions_.end() || !found->second.logged_in) {
    a->result(http::status::not_found);
    a->body() = "User session not found";
    return true;
  }
  auto& s = found->second;
  std::span<std::uint8_t const, 20> const K = s.K.bytes();

  std::string body(req.body().begin(), req.body().end());
  if (req.find("X-Kv-Seq") != req.end() && !req.body().empty()) {
    auto bytes = from_hex(req.body());
    if (!bytes) {
      a->result(http::status::bad_request);
      a->body() = "Invalid encoding in request body";
      return true;
    }
    std::uint64_t offset = leading_u64(header_of(req, "X-Kv-Seq"));
    remote::keystream_cipher(aes_key(K)).apply(*bytes, counter_base(K), offset);
    body.assign(bytes->begin(), bytes->end());
  }

  if (path == "/gui/token.html") {
    a->body() = "<html><div id='token' style='display:none;'>" + token_ + "</div></html>";
    seal_answer(s, *a);
    return true;
  }
  if (path != "/gui/") {
    a->result(http::status::not_found);
    return true;
  }

  auto const boundary = remote::form_boundary(header_of(req, "Content-Type"));
  bool authorised = false;
  if (boundary) {
    for (auto const& part : remote::read_form(body, *boundary)) {
      if (part.name == "token") {
        authorised = velmora::secure_equal(part.value, token_);
        continue;
      }
      // Joined as they came: the web UI's arguments are read unescaped.
      query += "&";
      query += part.name;
      query += "=";
      query += part.value;
    }
  }
  if (!authorised) {
    a->result(http::status::forbidden);
    a->body() = "Invalid token";
    seal_answer(s, *a);
    return true;
  }

  // The call runs on the relay worker; its answer is sealed and written back
  // here, on the network thread, unless the channel moved on meanwhile.
  auto const posted =
      worker_.post([self = shared_from_this(), l, a, query = std::move(query), guid = *guid] {
        auto result = remote::run_relayed_api(*self->calls_, query, *self->log_);
        boost::asio::post(self->ios_, [self, l, a, guid, result = std::move(result)]() mutable {
          if (self->stale(*l)) return;
          try {
            auto const again = self->sessions_.find(guid);
            if (again == self->sessions_.end() || !again->second.logged_in) {
              a->result(http::status::not_found);
              a->body() = "User session not found";
            } else {
              a->result(result.status);
              a->set(http::field::content_type, "text/plain");
              a->body() = std::move(result.body);
              self->seal_answer(again->second, *a);
            }
          } catch (std::exception const& e) {
            self->log_->error("Relayed request failed: {}", e.what());
            a->result(http::status::internal_server_error);
            a->body().clear();
          }
          self->write_answer(l, a);
        });
      });
  return !posted ? (a->result(http::status::service_unavailable), true) : false;
}

}  // namespace velmora
