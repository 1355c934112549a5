/*
 * A small HTTP client for the web UI that logs in with the values of a link. The constructor takes
 * the port and login from the link and reads the token from a page; call sends both with its
 * query, and setting searches the reply of one such call. link_in_page gets a link out of a page
 * on disk.
 */
#include "tests/support/webui_api.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include "tests/support/http_client.hpp"

namespace velmora::test {

webui_api::webui_api(std::string const& link) {
  auto const port_at = link.find(':', std::string("http://").size()) + 1;
  port_ = static_cast<std::uint16_t>(std::stoi(link.substr(port_at)));
  auto const login_at = link.find("localauth=");
  // Keeps "localauth=" with its value, ready to paste into a query; without a later '&' it runs to
  // the link's end.
  login_ = link.substr(login_at, link.find('&', login_at) - login_at);
  auto const page = get("/gui/token.html?" + login_).value_or("");
  auto const start = page.find("'token'");
  auto const open = page.find('>', start) + 1;
  if (start != std::string::npos) token_ = page.substr(open, page.find('<', open) - open);
}

std::optional<std::string> webui_api::get(std::string const& target) const {
  auto const reply = raw_http_exchange(
      port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(15));
  if (reply.status() != 200) return std::nullopt;
  return reply.body();
}

nlohmann::json webui_api::call(std::string const& query) const {
  auto const body = get("/gui/?token=" + token_ + "&" + login_ + "&" + query);
  if (!body) return nullptr;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  // Text that is not JSON gives null, as does a status other than 200.
  return j.is_discarded() ? nlohmann::json() : j;
}

std::string webui_api::setting(std::string const& name) const {
  auto const j = call("action=getsettings");
  for (auto const& row : j.value("settings", nlohmann::json::array()))
    if (row.at(0) == name) return row.at(2).get<std::string>();
  return "<absent>";
}

std::string link_in_page(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::string const page((std::istreambuf_iterator<char>(in)), {});
  auto const at = page.find("url=");
  if (at == std::string::npos) return {};
  std::string link = page.substr(at + 4, page.find('"', at) - at - 4);
  // Searching on from p + 1 decodes only once: "&amp;amp;" becomes "&amp;" and stays so.
  for (auto p = link.find("&amp;"); p != std::string::npos; p = link.find("&amp;", p + 1))
    link.replace(p, 5, "&");
  return link;
}

}  // namespace velmora::test
