#pragma once
// Signed packages: a package folder carries "SIGNATURE/manifest.txt" and
// "SIGNATURE/manifest.sig". The manifest is the line "version <v>", then
// one line "<sha-256, lower-case hex>  <path>" per regular file of the
// folder (paths relative to it, "/"-separated, sorted byte-wise; the two
// signature files are not listed), each line ending in "\n". The signature
// is Ed25519 over the manifest's bytes.
//
// A package is signed when both files are there. It is valid when a trusted
// key verifies the signature, every regular file is listed with its hash,
// nothing listed is missing, nothing unlisted is there, the folder holds no
// symlink or other special file, and the manifest names the expected
// version. Its identity is the key that verified it.
//
// The trusted keys come from the build configuration only (CMake
// VELMORA_UPDATE_KEYS); a build without keys finds no package valid.
// Blocking (reads every file); any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using ed25519_public_key = std::array<std::uint8_t, 32>;

// The keys of this build.
std::vector<ed25519_public_key> build_trusted_keys();
// Keys written as 64 hex digits each, separated by "," or blanks; malformed
// entries are skipped.
std::vector<ed25519_public_key> parse_public_keys(std::string_view text);
std::string to_hex(ed25519_public_key const& key);

struct manifest_verdict {
  bool is_signed = false;
  bool valid = false;
  std::string identity;  // the verifying key in hex, when valid
  std::string reason;    // why not valid, for logs
};

class manifest_verifier {
 public:
  manifest_verifier();                                                  // the build's keys
  explicit manifest_verifier(std::vector<ed25519_public_key> trusted);  // tests

  bool has_keys() const { return !trusted_.empty(); }
  // expected_version "" accepts any version (an installed package).
  manifest_verdict check(std::string const& folder, std::string_view expected_version) const;

 private:
  std::vector<ed25519_public_key> trusted_;
};

// The manifest of `folder` as it is now (for packaging tools and tests);
// "" when it holds a symlink or special file, or cannot be read.
std::string make_manifest_text(std::string const& folder, std::string_view version);

inline constexpr std::string_view manifest_path = "SIGNATURE/manifest.txt";
inline constexpr std::string_view signature_path = "SIGNATURE/manifest.sig";

}  // namespace velmora
