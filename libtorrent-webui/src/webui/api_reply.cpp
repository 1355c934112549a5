#include "libtorrent-webui/src/webui/api_reply.hpp"

#include "core/base/exception_hook.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace velmora {
namespace {

std::string compact(nlohmann::json const& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The reply's text in two parts around member's value, each member written
// as the whole document's text would write it (members in the object's
// order, '{', ',' and ':' without spaces). Throws as compact() does, for the
// first member that cannot be written.
std::pair<std::string, std::string> text_around(nlohmann::json const& reply,
                                                json_text_member const& member) {
  std::string head = "{", tail;
  bool first = true, after = false;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    std::string& out = after ? tail : head;
    if (!first) out += ',';
    first = false;
    out += compact(nlohmann::json(it.key()));
    out += ':';
    if (!after && it.key() == member.key) {
      after = true;
      continue;
    }
    out += compact(it.value());
  }
  (after ? tail : head) += '}';
  return {std::move(head), std::move(tail)};
}

bool has_member(nlohmann::json const& reply, json_text_member const* member) {
  return member != nullptr && reply.is_object() && reply.contains(member->key);
}

// The plain-text failure body; the program's exception hook hears of it.
std::string failure_body(std::string const& failure, std::string_view api_key,
                         std::string_view api_value) {
  nlohmann::json event = nlohmann::json::object();
  event["api"] = std::string(api_key);
  event[std::string(api_key)] = std::string(api_value);
  event["exception"] = failure;
  report_exception_to_hook(event);
  // Joined as plain text: the library's message is not escaped.
  return "{ \"message\": \"exception: " + failure + "\" }";
}

}  // namespace

std::string api_reply_text(nlohmann::json const& reply, json_text_member const* member) {
  if (!has_member(reply, member)) return compact(reply);
  auto [head, tail] = text_around(reply, *member);
  return head + member->text + tail;
}

std::string api_reply_body(nlohmann::json const& reply, std::string_view api_key,
                           std::string_view api_value) {
  try {
    return compact(reply);
  } catch (nlohmann::json::exception const& e) {
    return failure_body(e.what(), api_key, api_value);
  } catch (...) {
    return failure_body("...", api_key, api_value);
  }
}

void write_api_reply(http_request& req, nlohmann::json const& reply,
                     std::optional<std::string> const& notice, std::string_view api_key,
                     std::string_view api_value, json_text_member const* member) {
  // The body in up to three parts: a member's text is written where it is
  // rather than copied into one string.
  std::string head, tail;
  std::string_view middle;
  std::optional<std::string> failure;
  try {
    if (has_member(reply, member)) {
      std::tie(head, tail) = text_around(reply, *member);
      middle = member->text;
    } else {
      head = compact(reply);
    }
  } catch (nlohmann::json::exception const& e) {
    failure = e.what();
  } catch (...) {
    failure = "...";
  }
  if (failure) {
    head = failure_body(*failure, api_key, api_value);
    middle = {};
    tail.clear();
  }
  req.write_fmt("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n",
                head.size() + middle.size() + tail.size());
  if (notice) req.write_fmt("Noxel-Notice: unknown action: {}\r\n", *notice);
  add_cors_headers(req);
  req.write("\r\n");
  req.write(head);
  if (!middle.empty()) req.write(middle);
  if (!tail.empty()) req.write(tail);
}

}  // namespace velmora
