#pragma once
// Update packages for tests and benchmarks: Ed25519 signing keys made at
// run time, signed package folders, and zip archives of folders (with Unix
// modes) or of hand-made entries, plus byte patches that make an archive
// lie (sizes, CRC, flags).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/update/signed_manifest.hpp"

namespace velmora::test {

class signing_key {
 public:
  signing_key();  // a fresh Ed25519 key
  // The Ed25519 private key of a PEM file ("openssl genpkey -algorithm
  // ed25519"); throws when the file holds none.
  explicit signing_key(std::string const& pem_file);
  ~signing_key();
  signing_key(signing_key const&) = delete;
  signing_key& operator=(signing_key const&) = delete;

  ed25519_public_key public_key() const;
  std::string sign(std::string const& message) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Writes SIGNATURE/manifest.txt for the folder's files as they are now and
// SIGNATURE/manifest.sig made with key.
void sign_folder(std::string const& folder, std::string const& version, signing_key const& key);

// A minimal helper bundle at `bundle` ("Contents/Info.plist" naming
// `version`, "Contents/MacOS/helper" a copy of `executable` or a small
// script), signed with key when given.
void make_helper_bundle(std::string const& bundle, std::string const& version,
                        signing_key const* key, std::string const& executable = "");

struct raw_zip_entry {
  std::string name;
  std::string content;
  std::uint32_t mode = 0100644;  // Unix mode; 0 leaves the external attributes empty
  bool stored = true;
};

// An archive of `entries` at `path` (replacing it), made on "Unix".
void write_raw_zip(std::string const& path, std::vector<raw_zip_entry> const& entries);

// An archive of every file and folder below `folder`, each named `prefix`
// followed by its relative path, with its mode.
void zip_folder(std::string const& folder, std::string const& path, std::string const& prefix);

// Patches the archive in place: the first entry's sizes (uncompressed) in
// both headers, its CRC-32, or its general-purpose flags.
void patch_first_entry_size(std::string const& path, std::uint32_t size);
void patch_first_entry_crc(std::string const& path, std::uint32_t crc);
void patch_first_entry_flags(std::string const& path, std::uint16_t flags);

}  // namespace velmora::test
