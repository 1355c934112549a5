#pragma once
// Replaces the page a window shows with a cross-fade: the old page fades to
// 0.2 while the new one rises from 0.2 to 0.8 and the window grows or
// shrinks around its centre to the new page's size; at the end the new page
// is fully opaque and alone in the window. Dismissal fades back to an
// earlier page without resizing. 0.25 s on the window's frame clock (an
// injected clock in tests).
//
// Threads: the GTK (main) thread only.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora::tutorial {

// Time and frame ticks for an animation.
class frame_clock {
 public:
  virtual ~frame_clock() = default;
  virtual std::chrono::microseconds now() = 0;
  // Calls tick at every frame until it returns false.
  virtual void add_tick(std::function<bool()> tick) = 0;
};

// GTK's frame clock of widget (its tick callbacks and frame time).
std::unique_ptr<frame_clock> widget_frame_clock(GtkWidget* widget);

struct window_frame {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(window_frame const&, window_frame const&) = default;
};

// The window's frame moved by half the size difference and grown by it, so
// that a page of page_width x page_height fits with the same centre.
window_frame centred_frame(window_frame window, int content_width, int content_height,
                           int page_width, int page_height);

// A window whose content is one page at a time; pages stacked during a
// cross-fade. The host holds a reference on every page it shows.
class page_host {
 public:
  // Puts the host into window (which must have no child yet).
  explicit page_host(GtkWindow* window);
  ~page_host();
  page_host(page_host const&) = delete;
  page_host& operator=(page_host const&) = delete;

  GtkWindow* window() const { return window_; }
  GtkWidget* current() const { return current_; }
  // Shows page alone (at full opacity), replacing the current page.
  void set_current(GtkWidget* page);
  // Shows page above the current one (cross-fades).
  void stack_above(GtkWidget* page);
  // The window's frame as the window system has it now.
  window_frame frame() const;
  // Asks for a frame (the window system applies it a little later).
  void set_frame(window_frame f);
  // The frame last asked for.
  window_frame const& requested_frame() const { return requested_; }

 private:
  void drop(GtkWidget* page);

  GtkWindow* window_;
  GtkWidget* overlay_;
  GtkWidget* current_ = nullptr;
  GtkWidget* above_ = nullptr;
  window_frame requested_;
};

class replace_presentation_animator {
 public:
  static constexpr std::chrono::milliseconds duration{250};

  // clock null: the window's frame clock.
  explicit replace_presentation_animator(std::shared_ptr<frame_clock> clock = nullptr);

  // Presents page in place of host's current page; done (may be null) runs
  // after the swap. A host destroyed first ends the animation silently.
  void animate_presentation(std::weak_ptr<page_host> const& host, GtkWidget* page,
                            std::function<void()> done);
  // Fades back to page (the window keeps its frame).
  void animate_dismissal(std::weak_ptr<page_host> const& host, GtkWidget* page,
                         std::function<void()> done);

 private:
  std::shared_ptr<frame_clock> clock_for(page_host& host);
  std::shared_ptr<frame_clock> clock_;
};

// A page's frame: the least size it asks for, its margins and size
// request included (nothing for a hidden page).
void page_size(GtkWidget* page, int& width, int& height);

}  // namespace velmora::tutorial
