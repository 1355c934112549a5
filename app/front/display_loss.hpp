#pragma once
// What happens when the X server goes away under the program. GDK's own
// answer ends the process on the spot (_exit), so a session killed that way
// never saves its torrents. watch_display_loss() replaces it on the default
// display: the loss is logged, `stop` is called once (it should start the
// orderly stop that a SIGTERM starts), and Xlib, instead of exiting, marks
// the display dead so that later drawing calls return at once.
//
// Call once, on the main thread, after GTK is initialised; `stop` runs on
// the main thread, from inside GDK's read of the display, so it must only
// queue work (post to the loop). A display that is not X11 is left to GDK.
#include <functional>
#include <memory>

#include <spdlog/logger.h>

namespace velmora::front {

// True when the handlers were installed (an X11 display).
bool watch_display_loss(std::function<void()> stop, std::shared_ptr<spdlog::logger> log);

}  // namespace velmora::front
