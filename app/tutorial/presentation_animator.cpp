/*
 * Fades one page into another inside a window. page_host keeps the shown page as an overlay's main
 * child and an incoming one above it; the animator stacks the new page, and run_animation changes
 * the opacities, and on presentation the window frame, at each tick of a frame_clock. When the
 * time is up the host makes the upper page its current one and done is called. Ticks hold the host
 * weakly, so if it dies midway the animation ends without done.
 */
#include "app/tutorial/presentation_animator.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::tutorial {
namespace {

class gtk_frame_clock final : public frame_clock {
 public:
  explicit gtk_frame_clock(GtkWidget* widget) : widget_(widget) {
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  }
  ~gtk_frame_clock() override {
    if (widget_)
      g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  }

  std::chrono::microseconds now() override {
    // Both sources count on the same monotonic time scale, so times from the two can be compared.
    GdkFrameClock* fc = widget_ ? gtk_widget_get_frame_clock(widget_) : nullptr;
    return std::chrono::microseconds(fc ? gdk_frame_clock_get_frame_time(fc)
                                        : g_get_monotonic_time());
  }

  void add_tick(std::function<bool()> tick) override {
    // With no widget left the tick is dropped unrun, and the animation's finish never comes.
    if (!widget_) return;
    using tick_fn = std::function<bool()>;
    auto held = std::make_unique<tick_fn>(std::move(tick));
    // GTK owns it from here; its destroy notify takes it back.
    gtk_widget_add_tick_callback(
        widget_,
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          return (*static_cast<tick_fn*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        held.release(),
        [](gpointer data) { std::unique_ptr<tick_fn>(static_cast<tick_fn*>(data)); });
  }

 private:
  GtkWidget* widget_;
};

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Rounds to the nearest pixel, halves away from zero: 10 to 15 at t = 0.5 gives 12.5, so 13.
int lerp_int(int a, int b, double t) { return static_cast<int>(std::lround(lerp(a, b, t))); }

window_frame frame_between(window_frame a, window_frame b, double t) {
  return {lerp_int(a.x, b.x, t), lerp_int(a.y, b.y, t), lerp_int(a.width, b.width, t),
          lerp_int(a.height, b.height, t)};
}

// Runs step(progress) at every frame from 0 to 1, then finish().
void run_animation(std::shared_ptr<frame_clock> const& clock, std::function<bool(double)> step,
                   std::function<void()> finish) {
  auto const start = clock->now();
  auto const length =
      std::chrono::duration<double>(replace_presentation_animator::duration).count();
  // The start state is set before the first tick; false here or in a later step ends the run
  // without finish.
  if (!step(0.0)) return;
  // The closure's copy of clock keeps it alive, since the caller may pass a temporary.
  clock->add_tick([clock, start, length, step = std::move(step), finish = std::move(finish)] {
    double const elapsed = std::chrono::duration<double>(clock->now() - start).count();
    // Progress follows time, not frames: late frames skip ahead, and the cap makes the last step
    // exactly 1.0 before finish runs.
    double const t = std::min(1.0, elapsed / length);
    if (!step(t)) return false;
    if (t < 1.0) return true;
    finish();
    return false;
  });
}

}  // namespace

std::unique_ptr<frame_clock> widget_frame_clock(GtkWidget* widget) {
  return std::make_unique<gtk_frame_clock>(widget);
}

// The window changes by the page's difference from the content, half on each side. A 400x300
// window at (100, 100) with content of that size and a 500x360 page gives dw = 100 and dh = 60, so
// (50, 70) and 500x360. An odd difference of 5 moves the left or top edge by 3, leaving 2 for the
// other side.
window_frame centred_frame(window_frame window, int content_width, int content_height,
                           int page_width, int page_height) {
  int const dw = page_width - content_width;
  int const dh = page_height - content_height;
  return {window.x - static_cast<int>(std::lround(dw * 0.5)),
          window.y - static_cast<int>(std::lround(dh * 0.5)), window.width + dw,
          window.height + dh};
}

void page_size(GtkWidget* page, int& width, int& height) {
  GtkRequisition minimum{};
  gtk_widget_get_preferred_size(page, &minimum, nullptr);
  width = minimum.width;
  height = minimum.height;
}

page_host::page_host(GtkWindow* window) : window_(window), overlay_(gtk_overlay_new()) {
  g_object_ref(window_);
  gtk_widget_show(overlay_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
}

page_host::~page_host() {
  drop(above_);
  drop(current_);
  g_object_unref(window_);
}

void page_host::drop(GtkWidget* page) {
  if (!page) return;
  // The page's owner may have taken it out already; the reference is given back either way.
  if (gtk_widget_get_parent(page) == overlay_) gtk_container_remove(GTK_CONTAINER(overlay_), page);
  g_object_unref(page);
}

void page_host::set_current(GtkWidget* page) {
  // Takes the new reference before the old ones go, so a page already held as current_ or above_
  // survives the moves below; in the end the host holds exactly one.
  g_object_ref_sink(page);
  GtkWidget* old_current = std::exchange(current_, nullptr);
  GtkWidget* old_above = std::exchange(above_, nullptr);
  if (old_above == page) {
    gtk_container_remove(GTK_CONTAINER(overlay_), page);
    g_object_unref(page);
    old_above = nullptr;
  }
  if (old_current == page) {
    g_object_unref(page);
  } else {
    // The overlay takes one main child, so the old page has to go before the new one is added.
    drop(old_current);
    gtk_container_add(GTK_CONTAINER(overlay_), page);
  }
  drop(old_above);
  current_ = page;
  gtk_widget_set_opacity(page, 1.0);
  gtk_widget_show(page);
}

void page_host::stack_above(GtkWidget* page) {
  drop(std::exchange(above_, nullptr));
  g_object_ref_sink(page);
  above_ = page;
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), page);
  gtk_widget_show(page);
}

window_frame page_host::frame() const {
  window_frame f;
  gtk_window_get_position(window_, &f.x, &f.y);
  gtk_window_get_size(window_, &f.width, &f.height);
  return f;
}

void page_host::set_frame(window_frame f) {
  // Stored as asked for; GTK gets a size of at least 1, and the window manager may still place the
  // window otherwise.
  requested_ = f;
  gtk_window_move(window_, f.x, f.y);
  gtk_window_resize(window_, std::max(1, f.width), std::max(1, f.height));
}

replace_presentation_animator::replace_presentation_animator(std::shared_ptr<frame_clock> clock)
    : clock_(std::move(clock)) {}

std::shared_ptr<frame_clock> replace_presentation_animator::clock_for(page_host& host) {
  if (clock_) return clock_;
  return widget_frame_clock(GTK_WIDGET(host.window()));
}

void replace_presentation_animator::animate_presentation(std::weak_ptr<page_host> const& weak,
                                                         GtkWidget* page,
                                                         std::function<void()> done) {
  auto host = weak.lock();
  if (!host) return;
  GtkWidget* from = host->current();
  gtk_widget_set_opacity(page, 0.2);
  gtk_widget_show(page);  // measured as it will appear
  window_frame const start = host->frame();
  int pw = 0, ph = 0;
  page_size(page, pw, ph);
  window_frame const target = centred_frame(start, start.width, start.height, pw, ph);
  host->stack_above(page);
  g_object_ref(page);  // held until the end, whatever the host does meanwhile
  auto keep = std::shared_ptr<GtkWidget>(page, [](GtkWidget* w) { g_object_unref(w); });
  // Starts from the page's present opacity, so an interrupted fade goes on without a jump.
  double const from_start = from ? gtk_widget_get_opacity(from) : 1.0;
  run_animation(
      clock_for(*host),
      [weak, from, keep, from_start, start, target](double t) {
        auto h = weak.lock();
        if (!h) return false;
        // from is a bare pointer, touched only while the host still holds it as current. Halfway,
        // an old page that began at 1.0 stands at 0.6 and the new one at 0.5.
        if (from && h->current() == from) gtk_widget_set_opacity(from, lerp(from_start, 0.2, t));
        gtk_widget_set_opacity(keep.get(), lerp(0.2, 0.8, t));
        h->set_frame(frame_between(start, target, t));
        return true;
      },
      [weak, keep, target, done = std::move(done)] {
        auto h = weak.lock();
        if (!h) return;
        gtk_widget_set_opacity(keep.get(), 1.0);
        h->set_current(keep.get());
        h->set_frame(target);
        // Comes last, so done finds the new page in place and may start another animation.
        if (done) done();
      });
}

void replace_presentation_animator::animate_dismissal(std::weak_ptr<page_host> const& weak,
                                                      GtkWidget* page, std::function<void()> done) {
  auto host = weak.lock();
  if (!host) return;
  GtkWidget* leaving = host->current();
  gtk_widget_set_opacity(page, 0.0);
  // The window frame stays as it is here, so the page need not be shown for measuring first;
  // stack_above shows it.
  host->stack_above(page);
  g_object_ref(page);
  auto keep = std::shared_ptr<GtkWidget>(page, [](GtkWidget* w) { g_object_unref(w); });
  double const leaving_start = leaving ? gtk_widget_get_opacity(leaving) : 1.0;
  run_animation(
      clock_for(*host),
      [weak, leaving, keep, leaving_start](double t) {
        auto h = weak.lock();
        if (!h) return false;
        // Guards the bare pointer as in animate_presentation. Halfway, a leaving page that began
        // at 1.0 and the new one both stand at 0.5.
        if (leaving && h->current() == leaving)
          gtk_widget_set_opacity(leaving, lerp(leaving_start, 0.0, t));
        gtk_widget_set_opacity(keep.get(), lerp(0.0, 1.0, t));
        return true;
      },
      [weak, keep, leaving, done = std::move(done)] {
        auto h = weak.lock();
        if (!h) return;
        if (leaving && h->current() == leaving) gtk_widget_set_opacity(leaving, 0.0);
        h->set_current(keep.get());
        if (done) done();
      });
}

}  // namespace velmora::tutorial
