/*
 * Checks an unpacked package against a signed list of its files, and writes the text of such a
 * list. manifest_verifier::check first verifies the signature over the raw manifest bytes, and
 * only then parses the version and the hashes and compares them with the files on disk.
 * make_manifest_text shares package_files and sha256_file with it, so both sides agree on which
 * files count, on their order and on the form of a hash. A failed check names its cause in the
 * verdict's reason.
 */
#include "telemetry/update/signed_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "telemetry/update/update_keys.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Counts the listed files only; directories and the two signature files do not add to it.
constexpr std::size_t max_files = 20000;
constexpr std::size_t max_small_file = 4 * 1024 * 1024;  // manifest and signature

struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative for a non-digit, which parse_public_keys tests for before it keeps a key.
  return -1;
}

// Writes lower case. Hashes are later compared as text, so a manifest with upper-case digits would
// not match.
std::string hex(std::uint8_t const* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A regular file's bytes (not through a symlink), up to `cap`.
std::optional<std::string> read_small(std::string const& path, std::size_t cap) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink; links in parent
  // directories are still followed.
  int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  bool ok = true;
  while (true) {
    ssize_t const n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a success; a negative count is a read error, and the
      // partial text is dropped.
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so memory exceeds the cap by at most one buffer. A file of exactly
    // cap bytes is accepted.
    if (out.size() > cap) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// Hashes in pieces of 1 MiB, so memory use does not grow with the file.
std::optional<std::string> sha256_file(std::string const& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(1 << 20);
  while (ok) {
    ssize_t const n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // An error clears ok before the shared break, which is how the code after the loop tells it
    // from the end of the file.
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Testing ok first also keeps a null context away from the final call.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return hex(md, len);
}

// The regular files below `folder` (relative, sorted), without the two
// signature files; nothing when a symlink or special file is there.
std::optional<std::vector<std::string>> package_files(std::string const& folder,
                                                      std::string& reason) {
  std::vector<std::string> files;
  std::error_code ec;
  // Without the follow option the walk does not descend into symlinked directories.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    reason = "cannot list the package";
    return std::nullopt;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // After a failed increment the iterator equals the end, so the loop can also stop without
    // reaching this line; the test of ec after the loop covers both ways out.
    if (ec) break;
    // Looks at the entry itself, not its target, so a symlink is neither directory nor regular
    // file and is refused below.
    auto const st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    std::string rel = fs::relative(it->path(), folder, ec).generic_string();
    if (ec) break;
    if (!fs::is_regular_file(st)) {
      reason = "not a regular file: " + rel;
      return std::nullopt;
    }
    // The manifest cannot contain its own hash or that of a signature made over it, so neither
    // file is listed.
    if (rel == manifest_path || rel == signature_path) continue;
    if (files.size() >= max_files) {
      reason = "too many files";
      return std::nullopt;
    }
    files.push_back(std::move(rel));
  }
  if (ec) {
    reason = "cannot list the package";
    return std::nullopt;
  }
  // Directory order is unspecified; sorting makes the manifest text reproducible and gives the
  // ascending order that check demands.
  std::sort(files.begin(), files.end());
  return files;
}

// Ed25519 does its own hashing, so the digest argument stays null and the message is verified in
// one call. A mismatch gives 0 and an error may give a negative value, hence the comparison with
// 1.
bool verify_ed25519(ed25519_public_key const& key, std::string const& message,
                    std::string const& signature) {
  std::unique_ptr<EVP_PKEY, pkey_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<unsigned char const*>(signature.data()),
                          signature.size(), reinterpret_cast<unsigned char const*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

// Words are separated by commas or blanks. One that is not 64 hex digits (32 bytes) is skipped
// without a message, and the rest still count.
std::vector<ed25519_public_key> parse_public_keys(std::string_view text) {
  std::vector<ed25519_public_key> keys;
  while (!text.empty()) {
    auto const start = text.find_first_not_of(", \t\r\n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // Without a further separator the find returns npos; min turns it into the rest of the text.
    auto const end = std::min(text.find_first_of(", \t\r\n"), text.size());
    std::string_view const word = text.substr(0, end);
    text.remove_prefix(end);
    if (word.size() != 64) continue;
    ed25519_public_key k{};
    bool ok = true;
    for (std::size_t i = 0; i < k.size() && ok; ++i) {
      int const hi = hex_value(word[2 * i]);
      int const lo = hex_value(word[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      // "1f" gives 1 * 16 + 15 = 31. After a bad digit the value is meaningless, but ok is then
      // false and the key is dropped.
      k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (ok) keys.push_back(k);
  }
  return keys;
}

std::vector<ed25519_public_key> build_trusted_keys() { return parse_public_keys(update_keys_hex); }

std::string to_hex(ed25519_public_key const& key) { return hex(key.data(), key.size()); }

manifest_verifier::manifest_verifier() : trusted_(build_trusted_keys()) {}

manifest_verifier::manifest_verifier(std::vector<ed25519_public_key> trusted)
    : trusted_(std::move(trusted)) {}

manifest_verdict manifest_verifier::check(std::string const& folder,
                                          std::string_view expected_version) const {
  manifest_verdict v;
  fs::path const top(folder);
  auto const manifest = read_small((top / manifest_path).string(), max_small_file);
  auto const signature = read_small((top / signature_path).string(), max_small_file);
  // Says only that both files could be read; whether the signature holds is decided next.
  v.is_signed = manifest.has_value() && signature.has_value();
  if (!v.is_signed) {
    v.reason = "no signature";
    return v;
  }
  // Tries the keys in order and keeps the first that verifies, which later becomes the identity.
  auto const key = std::find_if(trusted_.begin(), trusted_.end(), [&](auto const& k) {
    return verify_ed25519(k, *manifest, *signature);
  });
  if (key == trusted_.end()) {
    v.reason = trusted_.empty() ? "no trusted keys in this build" : "no trusted key verifies it";
    return v;
  }
  // The signed text names the version and every file with its hash.
  std::string_view text = *manifest;
  // A line counts only with its newline, so a text cut off in its last line is rejected. The views
  // point into manifest, which must stay alive.
  auto next_line = [&text]() -> std::optional<std::string_view> {
    auto const nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    auto const line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    return line;
  };
  auto const first = next_line();
  if (!first || !first->starts_with("version ")) {
    v.reason = "no version line";
    return v;
  }
  std::string_view const version = first->substr(8);
  // An empty expected_version accepts whatever version was signed.
  if (!expected_version.empty() && version != expected_version) {
    v.reason = "signed for version " + std::string(version);
    return v;
  }
  std::map<std::string, std::string, std::less<>> listed;
  std::string previous;
  while (!text.empty()) {
    auto const line = next_line();
    // 67 is 64 hash digits, two spaces and at least one character of path, which starts at 66.
    if (!line || line->size() < 67 || line->substr(64, 2) != "  ") {
      v.reason = "malformed manifest line";
      return v;
    }
    std::string const path(line->substr(66));
    // Strictly ascending order also rules out duplicates, so each line adds one entry to listed.
    if (!previous.empty() && path <= previous) {
      v.reason = "manifest not sorted";
      return v;
    }
    previous = path;
    listed.emplace(path, std::string(line->substr(0, 64)));
  }
  auto const files = package_files(folder, v.reason);
  if (!files) return v;
  // With equal counts and no duplicates, finding every file in listed below also proves that no
  // listed file is missing.
  if (files->size() != listed.size()) {
    v.reason = "files differ from the manifest";
    return v;
  }
  for (auto const& f : *files) {
    auto const it = listed.find(f);
    if (it == listed.end()) {
      v.reason = "not in the manifest: " + f;
      return v;
    }
    auto const sum = sha256_file((top / f).string());
    if (!sum || *sum != it->second) {
      v.reason = "changed: " + f;
      return v;
    }
  }
  v.valid = true;
  v.identity = to_hex(*key);
  return v;
}

// Returns "" when listing or hashing fails, never a partial manifest. A folder without files to
// list still gives the version line.
std::string make_manifest_text(std::string const& folder, std::string_view version) {
  std::string reason;
  auto const files = package_files(folder, reason);
  if (!files) return {};
  std::string out = "version " + std::string(version) + "\n";
  for (auto const& f : *files) {
    auto const sum = sha256_file((fs::path(folder) / f).string());
    if (!sum) return {};
    out += *sum + "  " + f + "\n";
  }
  return out;
}

}  // namespace velmora
