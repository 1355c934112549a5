#pragma once
// Child programs, always from an argv vector (never a shell). Children start
// with an empty signal mask and every signal at its default disposition,
// whatever the starting thread had blocked or ignored. From any thread.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

typedef struct _GMainContext GMainContext;

namespace velmora {

// Starts argv[0] (looked up in PATH) and returns at once; the child is reaped
// by a watch on context (the default main context when null) through a pidfd,
// with no SIGCHLD handler. Returns the pid, or -1 when it could not start.
pid_t spawn_reaped(std::vector<std::string> const& argv, GMainContext* context = nullptr);

// Runs argv and waits for its end; a child still running after limit is
// killed. The exit status (0..255), or nothing when it could not start, was
// killed or ended by a signal.
std::optional<int> run_and_wait(std::vector<std::string> const& argv,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs argv like run_and_wait and hands back what it wrote to its standard
// output (at most max_bytes) when it exited with status 0.
std::optional<std::string> run_and_read(std::vector<std::string> const& argv,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10),
                                        std::size_t max_bytes = 64 * 1024);

}  // namespace velmora
