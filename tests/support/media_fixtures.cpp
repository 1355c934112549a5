/*
 * Turns each fixture into a set of ffmpeg arguments, runs ffmpeg once to make the file, and keeps
 * it in a folder that later calls and later runs reuse. Asking for a path looks up the recipe,
 * returns the cached file if it exists, and otherwise encodes to a temporary name and renames it.
 * Copying a fixture goes through the same lookup, so it too may start ffmpeg. No state is kept in
 * memory: the file's presence in the cache folder decides.
 */
#include "tests/support/media_fixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::test {
namespace {

struct recipe {
  char const* name;
  char const* format;
  std::vector<std::string> args;  // between the inputs and the output
  bool video;
};

std::vector<std::string> const av_inputs = {
    "-f", "lavfi", "-i", "testsrc2=duration=2:size=160x120:rate=10",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=22050"};
std::vector<std::string> const a_inputs = {"-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=2:sample_rate=22050"};
// With 10 frames a second, -g 10 allows at most 10 frames between key frames, so the 20-frame
// picture has one at the start and another by the first second.
std::vector<std::string> const h264 = {"-c:v", "libx264", "-preset",  "ultrafast",
                                       "-g",   "10",      "-pix_fmt", "yuv420p"};

recipe recipe_of(media_fixture f) {
  // Works on a copy of h264 and keeps the order video, audio, extra options; all of them must
  // stand before the output name to apply to it.
  auto av = [](std::vector<std::string> audio, std::vector<std::string> more = {}) {
    std::vector<std::string> a = h264;
    a.insert(a.end(), audio.begin(), audio.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::vector<std::string> const aac = {"-c:a", "aac", "-b:a", "32k"};
  switch (f) {
    case media_fixture::h264_aac_mp4: return {"h264_aac.mp4", "mp4", av(aac), true};
    case media_fixture::h264_aac_mp4_faststart:
      return {"h264_aac_faststart.mp4", "mp4", av(aac, {"-movflags", "+faststart"}), true};
    case media_fixture::h264_aac_mkv: return {"h264_aac.mkv", "matroska", av(aac), true};
    case media_fixture::h264_aac_ts: return {"h264_aac.ts", "mpegts", av(aac), true};
    case media_fixture::h264_ac3_mkv:
      return {"h264_ac3.mkv", "matroska", av({"-c:a", "ac3", "-b:a", "64k"}), true};
    case media_fixture::mp3:
      return {"sine.mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "32k"}, false};
    case media_fixture::flac: return {"sine.flac", "flac", {"-c:a", "flac"}, false};
  }
  // Every enumerator returns above, so only a value cast from outside the enum gets here.
  throw std::logic_error("unknown media fixture");
}

std::filesystem::path cache_folder() {
  std::error_code ec;
  // The error_code overload lets an unreadable link fall back to the temporary folder instead of
  // throwing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto base = ec ? std::filesystem::temp_directory_path() : exe.parent_path();
  auto dir = base / "media-fixtures";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

int run_program(std::vector<std::string> const& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which must stay unchanged until the spawn returns.
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int const rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;

  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t const r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by a signal gives -1, the same as one that never started.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    // Checked after waitpid, so a child that has already ended still reports its own status. The
    // blocking waitpid after SIGKILL reaps the child and leaves no zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string media_fixture_name(media_fixture f) { return recipe_of(f).name; }

std::filesystem::path media_fixture_path(media_fixture f) {
  recipe const r = recipe_of(f);
  auto const path = cache_folder() / r.name;
  // Existence is the only test, so a changed recipe shows only after the cached file is deleted or
  // the name changes.
  if (std::filesystem::exists(path)) return path;

  // Made under a name of its own and renamed, so that test programs running
  // at the same time never see half a file.
  auto const tmp = cache_folder() / (std::string(r.name) + ".tmp." + std::to_string(::getpid()));
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  auto const& inputs = r.video ? av_inputs : a_inputs;
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  // The explicit format is needed because the temporary name ends in the process id, from which
  // ffmpeg cannot tell the container.
  argv.insert(argv.end(), {"-f", r.format, tmp.string()});
  if (run_program(argv) != 0) {
    // An error while removing is swallowed so that the exception below is the one reported.
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error(std::string("ffmpeg could not make ") + r.name);
  }
  std::filesystem::rename(tmp, path);
  return path;
}

std::filesystem::path copy_media_fixture(media_fixture f, std::filesystem::path const& folder) {
  std::filesystem::create_directories(folder);
  auto const to = folder / media_fixture_name(f);
  std::filesystem::copy_file(media_fixture_path(f), to,
                             std::filesystem::copy_options::overwrite_existing);
  return to;
}

}  // namespace velmora::test
