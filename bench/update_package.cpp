// Unpacking and checking an update package: the updaters' confined
// extractor (zip_extract) followed by the signed-manifest check
// (manifest_verifier::check) against a bare minizip unpack of the same
// archive followed by an EVP SHA-256 of every file it wrote, alternately in
// the same run (best of each). Both read the archive and the unpacked files
// from the page cache (one untimed pass of each warms it).
// Prints MiB/s of both and the ratio ours/bare (goal >= 0.85).
//   bench_update_package [package size in MiB, default 200] [rounds, default 3]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <minizip/unzip.h>
#include <openssl/evp.h>

#include "telemetry/update/signed_manifest.hpp"
#include "telemetry/update/zip_extract.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(std::string const& what) {
  std::fprintf(stderr, "bench_update_package: %s\n", what.c_str());
  std::exit(1);
}

// A program-like tree of `total` bytes: a few large files, half of them
// pseudo-random (like compiled code and media, hardly compressible), half
// text-like (compressible), plus 200 small files of 4 KiB.
void make_tree(fs::path const& root, std::uint64_t total) {
  std::uint64_t const small_files = 200;
  std::uint64_t const small = 4096;
  std::uint64_t left = total > small_files * small ? total - small_files * small : 0;
  std::vector<char> block(1 << 20);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  int n = 0;
  while (left > 0) {
    std::uint64_t const size = std::min<std::uint64_t>(left, 25ull << 20);
    fs::path const p =
        root / ("lib" + std::to_string(n % 3)) / ("part" + std::to_string(n) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t written = 0; written < size;) {
      if (n % 2 == 0) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          state ^= state << 13, state ^= state >> 7, state ^= state << 17;
          std::memcpy(block.data() + i, &state, 8);
        }
      } else {
        for (std::size_t i = 0; i < block.size(); ++i)
          block[i] = "velmora update package text line\n"[(i + written / 7) % 33];
      }
      auto const chunk = std::min<std::uint64_t>(block.size(), size - written);
      out.write(block.data(), static_cast<std::streamsize>(chunk));
      written += chunk;
    }
    left -= size;
    ++n;
  }
  for (std::uint64_t i = 0; i < small_files; ++i) {
    fs::path const p = root / "resources" / ("r" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string const line = "resource " + std::to_string(i) + "\n";
    for (std::uint64_t w = 0; w < small; w += line.size())
      out.write(line.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(line.size(), small - w)));
  }
}

// Ours: the confined extractor into a fresh folder, then the manifest check.
double ours(std::string const& archive, fs::path const& parent,
            velmora::manifest_verifier const& verifier, std::string const& version) {
  auto const t0 = clk::now();
  std::error_code ec;
  std::string const folder =
      velmora::zip_extract(archive, parent.string(), velmora::zip_limits{}, ec);
  if (ec) fail("zip_extract: " + ec.message());
  auto const verdict = verifier.check(folder, version);
  double const seconds = std::chrono::duration<double>(clk::now() - t0).count();
  if (!verdict.valid) fail("manifest: " + verdict.reason);
  fs::remove_all(folder);
  return seconds;
}

void sha256_file(std::string const& path, EVP_MD_CTX* ctx, std::vector<char>& buf) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
  for (;;) {
    ssize_t const n = ::read(fd, buf.data(), buf.size());
    if (n < 0) fail("read " + path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md.data(), &len);
}

// The baseline: minizip writes every entry below `dest` (no checks beyond
// minizip's own CRC), then every written file is hashed.
double bare(std::string const& archive, fs::path const& dest) {
  auto const t0 = clk::now();
  fs::create_directories(dest);
  unzFile z = ::unzOpen64(archive.c_str());
  if (!z) fail("unzOpen64");
  std::vector<char> buf(1 << 16);
  std::vector<std::string> files;
  for (int r = ::unzGoToFirstFile(z); r == UNZ_OK; r = ::unzGoToNextFile(z)) {
    unz_file_info64 info{};
    std::array<char, 1024> name{};
    if (::unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) !=
        UNZ_OK)
      fail("unzGetCurrentFileInfo64");
    std::string const path = (dest / name.data()).string();
    if (path.back() == '/') {
      ::mkdir(path.c_str(), 0700);
      continue;
    }
    if (::unzOpenCurrentFile(z) != UNZ_OK) fail("unzOpenCurrentFile");
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + path);
    for (;;) {
      int const n = ::unzReadCurrentFile(z, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) fail("unzReadCurrentFile");
      if (n == 0) break;
      if (::write(fd, buf.data(), static_cast<std::size_t>(n)) != n) fail("write " + path);
    }
    ::close(fd);
    if (::unzCloseCurrentFile(z) != UNZ_OK) fail("CRC of " + path);
    files.push_back(path);
  }
  ::unzClose(z);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  for (auto const& f : files) sha256_file(f, ctx.get(), buf);
  double const seconds = std::chrono::duration<double>(clk::now() - t0).count();
  fs::remove_all(dest);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t const mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  velmora::test::temp_dir dir;
  fs::path const tree = dir.path() / "package";
  std::string const version = "1.6.6300";
  make_tree(tree, mib << 20);
  velmora::test::signing_key key;
  velmora::test::sign_folder(tree.string(), version, key);
  std::string const archive = dir.sub("package.zip");
  velmora::test::zip_folder(tree.string(), archive, "");
  fs::remove_all(tree);
  std::printf("package: %llu MiB of files, archive %.1f MiB\n",
              static_cast<unsigned long long>(mib),
              static_cast<double>(fs::file_size(archive)) / (1 << 20));

  velmora::manifest_verifier const verifier({key.public_key()});
  fs::path const work = dir.path() / "work";
  fs::create_directories(work);
  ours(archive, work, verifier, version);
  bare(archive, work / "bare");

  double best_ours = 1e30;
  double best_bare = 1e30;
  for (int i = 0; i < rounds; ++i) {
    // Alternating order, so that neither always runs second.
    if (i % 2 == 0) {
      best_ours = std::min(best_ours, ours(archive, work, verifier, version));
      best_bare = std::min(best_bare, bare(archive, work / "bare"));
    } else {
      best_bare = std::min(best_bare, bare(archive, work / "bare"));
      best_ours = std::min(best_ours, ours(archive, work, verifier, version));
    }
  }
  double const size = static_cast<double>(mib);
  std::printf("bare minizip + EVP SHA-256: %.1f MiB/s (%.2f s)\n", size / best_bare, best_bare);
  std::printf("zip_extract + manifest check: %.1f MiB/s (%.2f s)\n", size / best_ours, best_ours);
  std::printf("ratio ours/bare: %.3f (goal >= 0.85)\n", best_bare / best_ours);
  return 0;
}
