#pragma once
// A file in the data folder that exists while the program runs: written at
// start (0600, atomically) and removed only by an orderly stop that wrote
// every kept torrent's resume data. Found at the next start, it tells that
// the last run was killed or crashed, so that stored progress may lag behind
// the files. Main thread only.
#include <string>

namespace velmora::resume {

class run_marker {
 public:
  // Notes whether the marker is there from an earlier run, then writes it.
  // A marker that cannot be written is reported by written() only: the
  // program then runs as before, without the check at the next start.
  explicit run_marker(std::string path);
  run_marker(run_marker const&) = delete;
  run_marker& operator=(run_marker const&) = delete;

  // The marker was there already: the last run did not stop in order.
  bool previous_run_unclean() const { return previous_run_unclean_; }
  bool written() const { return written_; }
  std::string const& path() const { return path_; }

  // Removes the marker (idempotent): this run stopped in order.
  void remove();

 private:
  std::string path_;
  bool previous_run_unclean_ = false;
  bool written_ = false;
};

}  // namespace velmora::resume
