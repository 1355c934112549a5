// The shared controls on a private display: text attributes, the two
// button types, the block colour, the dark preference, and the cross-fade
// animator (its frames under a driven clock, and one run on GTK's clock).
#include <gtest/gtest.h>

#include <cmath>

#include "app/tutorial/controls.hpp"
#include "app/tutorial/presentation_animator.hpp"
#include "tests/tutorial/gtk_display.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

using namespace tutorial;

// ASSERT_TRUE returns from the function it stands in. As a macro this ends the test itself; a
// helper function would only end its own call, and the test would go on without a display.
#define REQUIRE_DISPLAY()                        \
  do {                                           \
    std::string why;                             \
    ASSERT_TRUE(ensure_gtk_display(why)) << why; \
  } while (false)

// The attributes of type over the text, with their ranges.
std::vector<PangoAttribute*> attrs_of(PangoAttrList* list, PangoAttrType type) {
  std::vector<PangoAttribute*> out;
  // Pango hands out a list of copies. Those of another type are destroyed here, the matching ones
  // belong to the caller, and the list's own nodes are freed apart from what they point to.
  GSList* all = pango_attr_list_get_attributes(list);
  for (GSList* l = all; l; l = l->next) {
    auto* a = static_cast<PangoAttribute*>(l->data);
    if (a->klass->type == type)
      out.push_back(a);
    else
      pango_attribute_destroy(a);
  }
  g_slist_free(all);
  return out;
}

// The attributes of one type squeezed into one value that a single EXPECT_EQ can compare. The
// count covers all of them, but the range and the value are those of the last one, so they say
// something exact only when count is 1. A default summary means that there is no such attribute.
struct attr_summary {
  int count = 0;
  guint start = 0, end = 0;
  int value = 0;  // the colour's red channel, the underline, the line height
  friend bool operator==(attr_summary const&, attr_summary const&) = default;
};

// Uses up the copies from attrs_of, destroying each after reading it. For a type other than the
// three read below, value stays 0 and only the count and range mean something.
attr_summary summary(PangoAttrList* list, PangoAttrType type) {
  attr_summary s;
  for (PangoAttribute* a : attrs_of(list, type)) {
    ++s.count;
    s.start = a->start_index;
    s.end = a->end_index;
    // Pango keeps the payload in a struct that depends on the type, so each cast is valid only
    // behind its own type check.
    if (type == PANGO_ATTR_FOREGROUND) s.value = reinterpret_cast<PangoAttrColor*>(a)->color.red;
    if (type == PANGO_ATTR_UNDERLINE) s.value = reinterpret_cast<PangoAttrInt*>(a)->value;
    if (type == PANGO_ATTR_ABSOLUTE_LINE_HEIGHT)
      s.value = reinterpret_cast<PangoAttrInt*>(a)->value;
    pango_attribute_destroy(a);
  }
  return s;
}

// Pango's end index for an attribute without a fixed end, which is how an attribute over the whole
// text shows up in the rows below.
constexpr guint to_end = PANGO_ATTR_INDEX_TO_TEXT_END;

TEST(Controls, MakeAttributedStringTakesTheGivenPartsOrTheDefaults) {
  PangoFontDescription* serif = pango_font_description_from_string("Serif 11");
  struct row {
    char const* name;
    PangoFontDescription const* font;
    std::optional<rgba> color;
    std::optional<double> line_height;
    char const* font_text;
    int red;
    attr_summary line;
  } const rows[] = {
      {"defaults", nullptr, std::nullopt, std::nullopt, "Bold 14", 0, {}},
      {"all given",
       serif,
       rgba{1, 0, 0, 1},
       28.0,
       "Serif 11",
       65535,
       {1, 0, to_end, 28 * PANGO_SCALE}},
      {"fractional line height",
       nullptr,
       rgba{0.5, 0, 0, 1},
       17.5,
       "Bold 14",
       32768,
       {1, 0, to_end, static_cast<int>(17.5 * PANGO_SCALE)}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const t =
        make_attributed_string("Hello", r.font, r.color, r.line_height, PANGO_ALIGN_CENTER);
    EXPECT_EQ(t.text(), "Hello");
    EXPECT_EQ(t.alignment, PANGO_ALIGN_CENTER);
    auto fonts = attrs_of(t.attributes(), PANGO_ATTR_FONT_DESC);
    // Has to be an ASSERT, since fonts[0] is read right after it.
    ASSERT_EQ(fonts.size(), 1u);
    gchar* described =
        pango_font_description_to_string(reinterpret_cast<PangoAttrFontDesc*>(fonts[0])->desc);
    EXPECT_STREQ(described, r.font_text);
    g_free(described);
    for (auto* a : fonts) pango_attribute_destroy(a);
    EXPECT_EQ(summary(t.attributes(), PANGO_ATTR_FOREGROUND), (attr_summary{1, 0, to_end, r.red}));
    EXPECT_EQ(summary(t.attributes(), PANGO_ATTR_ABSOLUTE_LINE_HEIGHT), r.line);
  }
  pango_font_description_free(serif);
}

// Ranges are byte offsets with the end left out. In "click here or here" the first "here" covers 6
// to 10, and the second, at 14, must stay unmarked, which a count of 1 proves. The black row has a
// red channel of 0, so there too the count is what tells a colour from none. An underline value of
// 1 is Pango's single line.
TEST(Controls, ApplyingColorMarksTheFirstOccurrenceOrTheWholeTextAndOnlyAdds) {
  attributed_text const base("click here or here");
  struct row {
    char const* name;
    std::optional<std::string_view> part;
    std::optional<rgba> color;
    bool underline;
    attr_summary foreground, underlined;
  } const rows[] = {
      {"part found: first occurrence",
       "here",
       rgba{1, 0, 0, 1},
       true,
       {1, 6, 10, 65535},
       {1, 6, 10, 1}},
      {"whole text", std::nullopt, rgba{0, 0, 0, 1}, false, {1, 0, to_end, 0}, {}},
      {"part missing: unchanged copy", "there!", rgba{1, 0, 0, 1}, true, {}, {}},
      {"underline alone", "click", std::nullopt, true, {}, {1, 0, 5, 1}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const out = applying_color(base, r.part, r.color, r.underline);
    EXPECT_EQ(out.text(), base.text());
    EXPECT_EQ(summary(out.attributes(), PANGO_ATTR_FOREGROUND), r.foreground);
    EXPECT_EQ(summary(out.attributes(), PANGO_ATTR_UNDERLINE), r.underlined);
  }
  // applying_color has run four times on base by now, so a list shared between source and copy
  // would show up here as a count above 0.
  EXPECT_EQ(summary(base.attributes(), PANGO_ATTR_FOREGROUND).count,
            0);  // the source stays as it was
}

// A button made from a "label" property holds a GtkLabel as its only child, and that label carries
// the attributes under test.
GtkLabel* title_label(GtkWidget* button) { return GTK_LABEL(gtk_bin_get_child(GTK_BIN(button))); }

TEST(Controls, KVButtonRestylesFromItsFileAndSettersAndNeverTakesAnUnderlineAway) {
  REQUIRE_DISPLAY();
  // GtkBuilder looks classes up by their type name, so the types must be registered before the XML
  // naming them is parsed.
  register_control_types();
  char const* ui = R"(<interface>
    <object class="VelmoraKVButton" id="styled"><property name="label">Go on</property>
      <property name="text-color">#ff0000</property><property name="under-line">True</property></object>
    <object class="VelmoraKVButton" id="plain"><property name="label">Plain</property></object>
  </interface>)";
  // The length of -1 means that the string ends at its null character. The builder keeps the
  // references to both buttons and gtk_builder_get_object adds none, so styled and plain are valid
  // only until the builder is released at the end.
  GtkBuilder* b = gtk_builder_new_from_string(ui, -1);
  GtkWidget* styled = GTK_WIDGET(gtk_builder_get_object(b, "styled"));
  GtkWidget* plain = GTK_WIDGET(gtk_builder_get_object(b, "plain"));

  EXPECT_EQ(summary(gtk_label_get_attributes(title_label(styled)), PANGO_ATTR_FOREGROUND).value,
            65535);
  EXPECT_EQ(summary(gtk_label_get_attributes(title_label(styled)), PANGO_ATTR_UNDERLINE).value, 1);
  // Turning the underline off restyles, which only adds: the line stays.
  kv_button_set_under_line(styled, false);
  EXPECT_EQ(summary(gtk_label_get_attributes(title_label(styled)), PANGO_ATTR_UNDERLINE).value, 1);
  gboolean under = TRUE;
  // The property does follow the setter, although the drawn line stays: the flag and the label's
  // attributes are checked apart.
  g_object_get(styled, "under-line", &under, nullptr);
  EXPECT_FALSE(under);

  // A button never underlined stays without a line, and takes a colour.
  auto* no_attrs = gtk_label_get_attributes(title_label(plain));
  // A label that was never styled may have no attribute list, and summary needs one, so null is
  // counted as no underline.
  EXPECT_EQ(no_attrs ? summary(no_attrs, PANGO_ATTR_UNDERLINE).count : 0, 0);
  kv_button_set_text_color(plain, rgba{0, 0, 1, 1});
  EXPECT_EQ(summary(gtk_label_get_attributes(title_label(plain)), PANGO_ATTR_UNDERLINE).count, 0);
  // Blue has a red channel of 0, the same value a missing colour would give, so the count on the
  // next line is what proves that a colour was set.
  EXPECT_EQ(summary(gtk_label_get_attributes(title_label(plain)), PANGO_ATTR_FOREGROUND).value, 0);
  EXPECT_EQ(summary(gtk_label_get_attributes(title_label(plain)), PANGO_ATTR_FOREGROUND).count, 1);
  g_object_unref(b);
}

// Checks the colour twice for each row: as round_button_fill computes it, and as it arrives on the
// screen. When off, both flavours share one grey, so the flavour shows only while the button is
// on.
TEST(Controls, RoundButtonFillsAnOvalInItsFlavourAndState) {
  REQUIRE_DISPLAY();
  struct row {
    bool on, kv_web;
    pixel expected;
  } const rows[] = {{true, false, {120, 182, 71}},
                    {true, true, {118, 101, 172}},
                    {false, false, {151, 151, 151}},
                    {false, true, {151, 151, 151}}};
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* button = gtk_widget_new(round_button_get_type(), nullptr);
  // Without relief the theme draws no button frame, which could otherwise colour the points
  // sampled below.
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_size_request(button, 60, 40);
  gtk_container_add(GTK_CONTAINER(window), button);
  gtk_widget_show_all(GTK_WIDGET(window));
  for (auto const& r : rows) {
    SCOPED_TRACE(std::to_string(r.on) + std::to_string(r.kv_web));
    auto const fill = round_button_fill(r.on, r.kv_web);
    // The channels are fractions of 1. Rounding matters, because 120 / 255 * 255 may come out just
    // below 120 and a plain cast would then give 119.
    EXPECT_EQ((pixel{int(std::lround(fill.red * 255)), int(std::lround(fill.green * 255)),
                     int(std::lround(fill.blue * 255))}),
              r.expected);
    // The flavour is set without naming a button, and from the first row to the second the toggle
    // state does not change. The redraw that show_and_draw queues is what brings the new flavour
    // to the screen in any case.
    set_round_button_flavour(r.kv_web);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), r.on);
    ASSERT_TRUE(show_and_draw(window));
    // The allocation is in the window's coordinates, the same ones pixel_at takes, so the samples
    // stay right wherever the window places the button.
    GtkAllocation a;
    gtk_widget_get_allocation(button, &a);
    // The centre is filled; a corner of the area lies outside the oval.
    EXPECT_EQ(pixel_at(window, a.x + a.width / 2, a.y + a.height / 2), r.expected);
    EXPECT_NE(pixel_at(window, a.x + 1, a.y + 1), r.expected);
  }
  screenshot(window, "round-button");
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST(Controls, BlockColorPaintsBehindTheWidgetAndNoneClearsIt) {
  REQUIRE_DISPLAY();
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(box, 80, 60);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(GTK_WIDGET(window));
  ASSERT_TRUE(show_and_draw(window));
  // The theme decides this colour, so it is sampled before any block colour is set and compared at
  // the end, instead of being written down as a number. (40, 30) is the middle of the 80 x 60 box.
  pixel const plain = pixel_at(window, 40, 30);

  EXPECT_FALSE(block_color(box).has_value());
  set_block_color(box, rgba{0, 0, 1, 1});
  EXPECT_EQ(block_color(box), (rgba{0, 0, 1, 1}));
  ASSERT_TRUE(show_and_draw(window));
  EXPECT_EQ(pixel_at(window, 40, 30), (pixel{0, 0, 255}));

  // Clearing is checked twice, in the stored value and in the pixels, since a forgotten redraw
  // would leave the blue on screen.
  set_block_color(box, std::nullopt);
  EXPECT_FALSE(block_color(box).has_value());
  ASSERT_TRUE(show_and_draw(window));
  EXPECT_EQ(pixel_at(window, 40, 30), plain);
  gtk_widget_destroy(GTK_WIDGET(window));
}

// Either the preference or the theme's name is enough for dark mode. The name counts with the
// ending "-dark" or ":dark"; "Darkness" shows that merely containing the word does not.
TEST(Controls, DarkModeFollowsGtksPreference) {
  REQUIRE_DISPLAY();
  GtkSettings* settings = gtk_settings_get_default();
  struct row {
    gboolean prefer_dark;
    char const* theme;
    bool dark;
  } const rows[] = {{FALSE, "Adwaita", false},
                    {TRUE, "Adwaita", true},
                    {FALSE, "Adwaita-dark", true},
                    {FALSE, "Adwaita:dark", true},
                    {FALSE, "Darkness", false}};
  for (auto const& r : rows) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", r.prefer_dark, "gtk-theme-name",
                 r.theme, nullptr);
    EXPECT_EQ(is_dark_mode(settings), r.dark) << r.theme << " " << r.prefer_dark;
  }
  // These settings belong to the whole process, so they are put back to the light theme for the
  // tests that run after this one.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita",
               nullptr);
  // Without settings, as when no display is open, the answer is light.
  EXPECT_FALSE(is_dark_mode(nullptr));
}

// A window at (100, 100) showing a 300 x 200 page.
struct animated_window {
  animated_window() {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_move(window, 100, 100);
    gtk_window_set_default_size(window, 300, 200);
    host = std::make_shared<page_host>(window);
    from = gtk_label_new("from");
    to = gtk_label_new("to");
    // New widgets start with a floating reference that the first container takes over. Sinking it
    // gives this struct a reference of its own, so a page swapped out of the window stays alive to
    // be checked and shown again.
    g_object_ref_sink(from);
    g_object_ref_sink(to);
    gtk_widget_set_size_request(from, 300, 200);
    gtk_widget_set_size_request(to, 400, 240);  // 100 wider, 40 taller
    host->set_current(from);
  }
  ~animated_window() {
    // The host works on the window, so it goes first. Resetting it again is harmless for a test
    // that has already dropped it. The pages' references are given up last, after the window has
    // let go of its child.
    host.reset();
    gtk_widget_destroy(GTK_WIDGET(window));
    g_object_unref(from);
    g_object_unref(to);
  }
  GtkWindow* window;
  std::shared_ptr<page_host> host;
  GtkWidget* from;
  GtkWidget* to;
};

// Drives the animator by hand through three runs on one window: a presentation to its end, a
// dismissal back, and a presentation whose host disappears half-way.
TEST(Controls, PresentationCrossFadesAndResizesAroundTheCentreFrameByFrame) {
  REQUIRE_DISPLAY();
  animated_window w;
  ASSERT_TRUE(show_and_draw(w.window));
  ASSERT_EQ(w.host->frame(), (window_frame{100, 100, 300, 200}));
  auto clock = std::make_shared<manual_clock>();
  replace_presentation_animator animator(clock);
  // A counter and not a flag, so that a callback made twice for one animation is noticed.
  int done = 0;
  animator.animate_presentation(w.host, w.to, [&] { ++done; });

  // With t as the elapsed time over 250 ms, the old page fades as 1 - 0.8t and the new one as 0.2
  // + 0.6t, until the end sets the new one to 1. The frame grows by 100t and 40t while its corner
  // moves by half of that, which keeps the centre still. At 188 ms t is 0.752: x is 100 - 37.6, so
  // 62, and the width is 375.
  struct frame_row {
    std::chrono::milliseconds step;
    double from_opacity, to_opacity;
    window_frame frame;
    bool finished;
  } const frames[] = {
      {0ms, 1.0, 0.2, {100, 100, 300, 200}, false},
      {125ms, 0.6, 0.5, {75, 90, 350, 220}, false},
      {63ms, 0.4, 0.65, {62, 85, 375, 230}, false},  // 188 ms: three quarters
      {62ms, 0.2, 1.0, {50, 80, 400, 240}, true},    // 250 ms: swapped
  };
  for (auto const& f : frames) {
    SCOPED_TRACE(f.step.count());
    // The first row looks at the state animate_presentation leaves behind, before any tick has
    // run.
    if (f.step > 0ms) clock->advance(f.step);
    EXPECT_NEAR(gtk_widget_get_opacity(w.from), f.from_opacity, 0.01);
    EXPECT_NEAR(gtk_widget_get_opacity(w.to), f.to_opacity, 0.01);
    EXPECT_EQ(w.host->requested_frame(), f.frame);
    EXPECT_EQ(done, f.finished ? 1 : 0);
    EXPECT_EQ(w.host->current(), f.finished ? w.to : w.from);
  }
  // The last tick returned false, so the clock did not keep it; a tick left over would go on
  // running after the swap.
  EXPECT_EQ(clock->ticking(), 0u);
  EXPECT_EQ(gtk_widget_get_parent(w.from), nullptr);  // the old page left the window

  // Dismissal fades back without moving the window.
  animator.animate_dismissal(w.host, w.from, [&] { ++done; });
  // The page ended its last fade at 0.2 and has to start this one from 0. Dismissal goes the full
  // way in both directions, so both pages stand at 0.5 half-way.
  EXPECT_NEAR(gtk_widget_get_opacity(w.from), 0.0, 0.01);
  clock->advance(125ms);
  EXPECT_NEAR(gtk_widget_get_opacity(w.from), 0.5, 0.01);
  EXPECT_NEAR(gtk_widget_get_opacity(w.to), 0.5, 0.01);
  clock->advance(125ms);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(w.host->current(), w.from);
  EXPECT_NEAR(gtk_widget_get_opacity(w.from), 1.0, 0.01);
  EXPECT_EQ(w.host->requested_frame(), (window_frame{50, 80, 400, 240}));  // not moved again

  // A host gone mid-way ends the animation without calling back.
  animator.animate_presentation(w.host, w.to, [&] { ++done; });
  std::weak_ptr<page_host> weak = w.host;
  // If the running animation kept the host alive, the 300 ms step would bring it to its end and
  // done would become 3.
  w.host.reset();
  clock->advance(300ms);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(clock->ticking(), 0u);
}

TEST(Controls, PresentationRunsOnGtksFrameClock) {
  REQUIRE_DISPLAY();
  animated_window w;
  ASSERT_TRUE(show_and_draw(w.window));
  // Given no clock, the animator uses GTK's own, so this run takes real time and needs the loop to
  // be pumped.
  replace_presentation_animator animator;
  bool done = false;
  animator.animate_presentation(w.host, w.to, [&] { done = true; });
  ASSERT_TRUE(pump_gtk_until([&] { return done; }));
  EXPECT_EQ(w.host->current(), w.to);
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(w.to), 1.0);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  // The new size is a request to the X server and may take effect after the callback, so the real
  // size is waited for and not read once.
  ASSERT_TRUE(pump_gtk_until([&] {
    return gdk_window_get_width(gw) == 400 && gdk_window_get_height(gw) == 240;
  })) << gdk_window_get_width(gw)
      << "x" << gdk_window_get_height(gw);
  EXPECT_FALSE(screenshot(w.window, "presentation-after").empty());
}

}  // namespace
}  // namespace velmora::test
