/*
 * Puts the given entries one after another into a new zip file through one minizip handle, stops
 * at the first that fails, and reports a failure as an exception once the handle is closed.
 */
#include "tests/support/webui_zip.hpp"

#include <minizip/zip.h>

#include <stdexcept>

namespace velmora::test {

void write_zip(std::string const& path, std::vector<zip_entry> const& entries) {
  zipFile z = ::zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!z) throw std::runtime_error("cannot create " + path);
  bool ok = true;
  for (auto const& e : entries) {
    zip_fileinfo info{};
    ok = ::zipOpenNewFileInZip64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION,
                                 0) == ZIP_OK;
    if (ok && !e.content.empty())
      ok = ::zipWriteInFileInZip(z, e.content.data(), static_cast<unsigned>(e.content.size())) ==
           ZIP_OK;
    if (ok) ok = ::zipCloseFileInZip(z) == ZIP_OK;
    if (!ok) break;
  }
  // Closing also writes the archive's central directory, so its result counts; it runs after a
  // failed entry too, to release the handle.
  if (::zipClose(z, nullptr) != ZIP_OK) ok = false;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace velmora::test
