/*
 * Builds the raw bytes of the two HTTP requests the relay client sends: one to attach, one to
 * register an account. Both builders fill a net::request, derive the client id from the
 * installation id and set the body before the headers, because Content-Length is taken from the
 * finished body. The serialized head and the body are then joined into the one string a caller
 * writes to the socket.
 */
#include "libtorrent-webui/src/remote/relay_messages.hpp"

#include "libtorrent-webui/src/auth/base64.hpp"
#include "net/http_message.hpp"
#include "net/request_writer.hpp"

namespace velmora::remote {
namespace {

std::string user_agent(int build) { return "KVWebClient/353W(" + std::to_string(build) + ")"; }

// An IPv6 literal goes into Host in brackets.
std::string host_value(std::string const& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string whole(net::request const& r) { return net::serialize_head(r) + r.body; }

}  // namespace

std::string attach_name(installation_id const& uid) {
  // Nine bytes are 72 bits, which base64 turns into exactly 12 characters with no "=" padding.
  return base64_encode(std::span<std::uint8_t const>(uid.data(), 9));
}

std::string client_id(installation_id const& uid) {
  std::string out(10, '0');
  // A byte of 137 gives '7'. Bytes past the tenth have no influence, so ids that differ only there
  // share a client id.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('0' + uid[i] % 10);
  return out;
}

std::string attach_request(attach_fields const& f) {
  auto const id = client_id(f.uid);
  net::request r;
  r.method = "POST";
  r.where.target = "/attach?name=" + attach_name(f.uid) + "&clientid=" + id +
                   "&version=" + std::to_string(f.build) + "&p=" + std::to_string(f.listen_port) +
                   "&ip=10.10.10.10";
  r.body = "clientid=" + id;
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (!f.cookie.empty()) r.headers.push_back({"Cookie", f.cookie});
  r.headers.push_back({"User-Agent", user_agent(f.build)});
  auto host = host_value(f.host);
  // The port goes after the brackets: "::1" with port 8080 becomes "[::1]:8080".
  if (f.port != 80) host += ":" + std::to_string(f.port);
  r.headers.push_back({"Host", std::move(host)});
  r.headers.push_back({"Authorization", "Basic " + base64_encode(f.user + ":" + f.relay_password)});
  r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
  return whole(r);
}

std::string register_request(register_fields const& f) {
  net::request r;
  r.method = "POST";
  r.where.target = "/api/register";
  r.body = "version=" + std::to_string(f.build) + "&username=" + f.user +
           "&clientid=" + client_id(f.uid);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.headers.push_back({"Host", host_value(f.host)});
  if (!f.cookie.empty()) r.headers.push_back({"Cookie", f.cookie});
  r.headers.push_back({"User-Agent", user_agent(f.build)});
  r.headers.push_back({"Content-Length", std::to_string(r.body.size())});
  return whole(r);
}

}  // namespace velmora::remote
