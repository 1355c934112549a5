/*
 * Decides who a request speaks for and whether it carries the session token. The request is
 * reduced to a credentials_view, from which one helper extracts the "user:password" text;
 * authenticate and account_name both use it, so the rights and the reported name come from the
 * same source. The account store then judges the pair, and local-API rights are further tied to
 * the client's address. The token check is separate and looks at no account.
 */
#include "libtorrent-webui/src/auth/request_auth.hpp"

#include <string>

#include "libtorrent-webui/src/auth/base64.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/server/client_address.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"

namespace velmora {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::size_t find_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(hay[i + j]) == lower(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

velmora::permissions_interface const* split_and_find(std::string_view credentials,
                                                     velmora::auth_interface const& auth) {
  // The first colon splits, so a password may contain colons: "ann:x:y" is user "ann" with
  // password "x:y". Text without a colon is refused before the store is asked.
  auto const colon = credentials.find(':');
  if (colon == std::string_view::npos) return nullptr;
  return auth.find_user(credentials.substr(0, colon), credentials.substr(colon + 1));
}

// The local-API value is read into 128 bytes, so at most 127 characters.
constexpr std::size_t localauth_buffer = 128;
// The token is read into 41 bytes, so at most 40 characters.
constexpr std::size_t token_buffer = 41;

// The "user:password" text of the credentials: Basic credentials when the
// request has an "Authorization" header, else the local-API ones of the
// query; none when there are none or they are not Basic.
std::optional<std::string> credentials_text(credentials_view const& request) {
  // A present header settles the matter: when it is not Basic, the query's credentials are not
  // tried instead.
  if (request.authorization) {
    std::string_view const value = *request.authorization;
    std::string_view constexpr scheme = "basic ";
    auto const at = find_nocase(value, scheme);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = value.substr(at + scheme.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return base64_decode(rest);
  }
  if (!request.query) return std::nullopt;
  auto v = get_query_var(*request.query, "localauth", localauth_buffer);
  if (!v.found() || v.value.empty()) return std::nullopt;
  return std::move(v.value);
}

}  // namespace

std::string account_name(credentials_view const& request) {
  auto const text = credentials_text(request);
  if (!text) return {};
  // Without a colon find gives npos and the whole text is returned as the name, although
  // authenticate refuses such text.
  return text->substr(0, text->find(':'));
}

velmora::permissions_interface const* authenticate(credentials_view const& request,
                                                   velmora::auth_interface const& auth) {
  auto const credentials = credentials_text(request);
  if (!credentials) return nullptr;
  velmora::permissions_interface const* result = split_and_find(*credentials, auth);
  if (!result) return nullptr;
  // The test goes by the class of the rights object, not by allow_local_control(). A request whose
  // IPv4 address is not known counts as not local and is refused.
  if (dynamic_cast<velmora::localapi_permissions const*>(result) != nullptr &&
      !(request.client_ipv4 && is_loopback_ipv4(*request.client_ipv4)))
    return nullptr;
  return result;
}

bool token_matches(std::optional<std::string_view> query,
                   std::optional<std::string_view> header_token, std::string_view token) {
  std::string value;
  auto const v = query ? get_query_var(*query, "token", token_buffer) : query_var{};
  // An overlong query token refuses the request outright; the header is consulted only when the
  // query yields no token.
  if (v.status == query_var::state::too_long) return false;
  if (v.found()) {
    value = v.value;
  } else {
    // The header gets the same limit as the query value: 41 - 1 = 40 characters pass, 41 do not.
    if (!header_token || header_token->size() > token_buffer - 1) return false;
    value = *header_token;
  }
  return secure_equal(std::string_view(value), token);
}

velmora::permissions_interface const* authenticate_request(velmora::http_request const& req,
                                                           velmora::auth_interface const* auth) {
  if (!auth) return nullptr;
  return velmora::authenticate({req.header("Authorization"), req.query(), req.client_ipv4()},
                               *auth);
}

std::string account_of(velmora::http_request const& req) {
  return velmora::account_name({req.header("Authorization"), req.query(), req.client_ipv4()});
}

bool check_token(velmora::http_request const& req, velmora::auth_interface const* auth) {
  if (!auth) return false;
  return velmora::token_matches(req.query(), req.header("X-Vlweb-Token"), auth->token);
}

}  // namespace velmora
