/*
 * Builds update packages for tests: folders with a signed manifest, small helper bundles, and zip
 * archives whose headers can be altered afterwards. A typical path is to make a bundle, have
 * sign_folder write its manifest and signature with a signing_key, and pack it with zip_folder,
 * which turns the tree into entries for write_raw_zip. Signing comes after the files are in place
 * and packing after signing, as each step works on what the folder holds at that moment. The patch
 * functions then change header fields of a finished archive while its data stays as it was.
 */
#include "tests/support/update_packages.hpp"

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string.
std::string read_all(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(std::string const& path, std::string const& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Lowest byte first: 300 in two bytes is written as 0x2c, 0x01. The range must already exist in
// bytes, since nothing is appended.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Patches the first local header and the first central header at the
// given offsets from their signatures.
void patch_both(std::string const& path, std::size_t local_at, std::size_t central_at,
                std::uint64_t value, int width) {
  // A zip states these fields twice, before the data and in the central directory, and both copies
  // get the same value. Overwriting in place keeps the file's length, so the offsets stored in it
  // still hold. The signatures are found by a plain search, so earlier entry data must not contain
  // the central one.
  std::string bytes = read_all(path);
  auto const local = bytes.find(std::string("PK\x03\x04", 4));
  auto const central = bytes.find(std::string("PK\x01\x02", 4));
  if (local == std::string::npos || central == std::string::npos)
    throw std::runtime_error("not a zip: " + path);
  put_le(bytes, local + local_at, value, width);
  put_le(bytes, central + central_at, value, width);
  write_all(path, bytes);
}

}  // namespace

// Owns the OpenSSL key. When a signing_key constructor throws, the finished impl_ member is still
// destroyed, so the key is freed then too; freeing a null key does nothing.
struct signing_key::impl {
  EVP_PKEY* key = nullptr;
  ~impl() { EVP_PKEY_free(key); }
};

signing_key::signing_key() : impl_(std::make_unique<impl>()) {
  impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (impl_->key == nullptr) throw std::runtime_error("Ed25519 key generation failed");
}

signing_key::signing_key(std::string const& pem_file) : impl_(std::make_unique<impl>()) {
  std::FILE* f = std::fopen(pem_file.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + pem_file);
  impl_->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // Other key types are refused here because sign and public_key count on Ed25519 sizes.
  if (impl_->key == nullptr || EVP_PKEY_get_base_id(impl_->key) != EVP_PKEY_ED25519)
    throw std::runtime_error("no Ed25519 private key in " + pem_file);
}

signing_key::~signing_key() = default;

ed25519_public_key signing_key::public_key() const {
  ed25519_public_key k{};
  std::size_t len = k.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key, k.data(), &len) != 1 || len != k.size())
    throw std::runtime_error("no raw public key");
  return k;
}

// Returns the raw 64-byte signature. Ed25519 does its own hashing, so no digest is named and the
// whole message goes through in one call.
std::string signing_key::sign(std::string const& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool const ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<unsigned char const*>(message.data()), message.size()) == 1;
  // Freed before the check so that the failure path releases it as well; null is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  sig.resize(len);
  return sig;
}

void sign_folder(std::string const& folder, std::string const& version, signing_key const& key) {
  fs::path const top(folder);
  // An old signature has to be gone before make_manifest_text looks at the folder.
  fs::remove_all(top / "SIGNATURE");
  std::string const manifest = make_manifest_text(folder, version);
  if (manifest.empty()) throw std::runtime_error("cannot list " + folder);
  write_text(top / std::string(manifest_path), manifest);
  // Signs the very string that was written, so any later change to the manifest file breaks the
  // signature.
  write_text(top / std::string(signature_path), key.sign(manifest));
}

// Replaces whatever stood at bundle. An empty executable gives a shell script that exits with 0,
// and a null key leaves the bundle unsigned.
void make_helper_bundle(std::string const& bundle, std::string const& version,
                        signing_key const* key, std::string const& executable) {
  fs::path const top(bundle);
  fs::remove_all(top);
  write_text(top / "Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleExecutable</key>\n\t<string>helper</string>\n"
             "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                 version + "</string>\n</dict>\n</plist>\n");
  fs::path const exe = top / "Contents/MacOS/helper";
  if (executable.empty()) {
    write_text(exe, "#!/bin/sh\nexit 0\n");
  } else {
    fs::create_directories(exe.parent_path());
    fs::copy_file(executable, exe);
  }
  fs::permissions(exe, fs::perms::owner_all);
  // Comes last, when the files and their permissions are final.
  if (key != nullptr) sign_folder(bundle, version, *key);
}

void write_raw_zip(std::string const& path, std::vector<raw_zip_entry> const& entries) {
  zipFile z = ::zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) throw std::runtime_error("cannot create " + path);
  bool ok = true;
  for (auto const& e : entries) {
    zip_fileinfo info{};
    // The upper 16 bits hold the Unix mode: 0100755, which is 0x81ED, becomes 0x81ED0000.
    info.external_fa = static_cast<uLong>(e.mode) << 16;
    // The "made by" value has the system in its high byte, 3 for Unix, and the format version in
    // the low one, 20 for 2.0. Without the Unix mark a reader has no reason to take the mode from
    // the attributes, so it is set whenever there is a mode.
    ok = ::zipOpenNewFileInZip4_64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION,
                                   0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                   e.mode != 0 ? (3 << 8) | 20 : 20, 0, 0) == ZIP_OK;
    if (ok && !e.content.empty())
      ok = ::zipWriteInFileInZip(z, e.content.data(), static_cast<unsigned>(e.content.size())) ==
           ZIP_OK;
    if (ok) ok = ::zipCloseFileInZip(z) == ZIP_OK;
    if (!ok) break;
  }
  // Runs after a failed entry too, since it also releases the handle.
  if (::zipClose(z, nullptr) != ZIP_OK) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

void zip_folder(std::string const& folder, std::string const& path, std::string const& prefix) {
  std::vector<raw_zip_entry> entries;
  std::vector<fs::path> all;
  for (auto const& e : fs::recursive_directory_iterator(folder)) all.push_back(e.path());
  // Directory iteration has no fixed order. Sorting makes the entry order repeatable and puts a
  // folder before what it contains.
  std::sort(all.begin(), all.end());
  for (auto const& p : all) {
    struct stat st {};
    // lstat describes a link itself, where stat would follow it to its target.
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
    std::string name = prefix + fs::relative(p, folder).generic_string();
    if (S_ISDIR(st.st_mode)) {
      // The trailing slash is what marks an entry as a folder in a zip.
      entries.push_back({name + "/", "", static_cast<std::uint32_t>(st.st_mode), true});
    } else if (S_ISLNK(st.st_mode)) {
      // A link is stored with its target as the content, and the mode bits say that it is a link.
      entries.push_back(
          {name, fs::read_symlink(p).string(), static_cast<std::uint32_t>(st.st_mode), true});
    } else {
      entries.push_back(
          {name, read_all(p.string()), static_cast<std::uint32_t>(st.st_mode), false});
    }
  }
  write_raw_zip(path, entries);
}

void patch_first_entry_size(std::string const& path, std::uint32_t size) {
  // Offsets of the uncompressed size. The central header has an extra two-byte field near its
  // start, so here, as in the two functions below, its offset is two higher than the local one.
  patch_both(path, 22, 24, size, 4);
}

void patch_first_entry_crc(std::string const& path, std::uint32_t crc) {
  patch_both(path, 14, 16, crc, 4);
}

void patch_first_entry_flags(std::string const& path, std::uint16_t flags) {
  patch_both(path, 6, 8, flags, 2);
}

}  // namespace velmora::test
