#pragma once
// Who is asking: Basic credentials or the local-API credentials of the
// query, and the session token of the query or the "X-Vlweb-Token" header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"

namespace velmora {

// The caller's rights, or null when refused. The local-API rights are given
// only to clients in 127.0.0.0/8.
velmora::permissions_interface const* authenticate_request(velmora::http_request const& req,
                                                           velmora::auth_interface const* auth);

// The account the request's credentials name: the user of the Basic
// credentials, else of the local-API credentials; empty without either.
// Means something only once authenticate_request has accepted the request.
std::string account_of(velmora::http_request const& req);

// True when the query's "token" (at most 40 characters), or when the query
// has no "token" the "X-Vlweb-Token" header, equals the session token.
bool check_token(velmora::http_request const& req, velmora::auth_interface const* auth);

// The parts of a request the checks read.
struct credentials_view {
  std::optional<std::string_view> authorization;  // the "Authorization" header
  std::optional<std::string_view> query;          // raw query; none without "?"
  std::optional<std::uint32_t> client_ipv4;       // host order
};

velmora::permissions_interface const* authenticate(credentials_view const& request,
                                                   velmora::auth_interface const& auth);

// The user part of the credentials that authenticate() checks.
std::string account_name(credentials_view const& request);

bool token_matches(std::optional<std::string_view> query,
                   std::optional<std::string_view> header_token, std::string_view token);

}  // namespace velmora
