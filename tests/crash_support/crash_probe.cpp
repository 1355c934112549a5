// A program that crashes on purpose, for the crash tests: installs the crash
// writer into the folder given, prints "ready", then dies as asked:
//   crash_probe <folder> abort|segv|wait
// "wait" waits for a signal from outside (the test sends SIGSEGV).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/crash/crash_writer.hpp"
#include "core/base/version.hpp"

namespace {

// Kept out of line so the crash has a frame of its own in the program; left
// alone by the undefined-behaviour checks so the store really happens.
[[gnu::noinline]] __attribute__((no_sanitize_undefined)) void write_through_null() {
  int* volatile target = nullptr;
  *target = 1;
}

[[gnu::noinline]] void give_up() { std::abort(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bool const ok = velmora::crash::install_crash_writer(
      {.folder = argv[1],
       .app_name = "Velmora",
       .identifier = std::string(velmora::version::bundle_id),
       .version = std::string(velmora::version::text) + " (" +
                  std::to_string(velmora::version::build_number) + ")"});
  if (!ok) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::strcmp(argv[2], "abort") == 0) give_up();
  if (std::strcmp(argv[2], "segv") == 0) write_through_null();
  if (std::strcmp(argv[2], "wait") == 0) {
    for (int i = 0; i < 600; ++i) ::pause();
  }
  return 0;
}
