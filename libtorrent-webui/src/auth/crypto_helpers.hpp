#pragma once
// The digests, random values and hexadecimal forms the account store uses.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

using sha1_digest = std::array<std::uint8_t, 20>;
using account_salt = std::array<std::uint8_t, 10>;

// SHA-1 over the salt bytes followed by the password bytes. The digest is
// fixed by the accounts file's format.
sha1_digest salted_sha1(std::span<std::uint8_t const> salt, std::string_view password);

// Constant-time equality of two byte ranges of the same length.
bool secure_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b);
bool secure_equal(std::string_view a, std::string_view b);

// Bytes from the system's random generator; throws when it fails.
void random_fill(std::span<std::uint8_t> out);
std::uint64_t random_u64();

// Lowercase hexadecimal, two digits a byte.
std::string to_hex_bytes(std::span<std::uint8_t const> bytes);
// Exactly out.size() * 2 hexadecimal digits (either case).
bool from_hex_bytes(std::string_view text, std::span<std::uint8_t> out);

}  // namespace velmora
