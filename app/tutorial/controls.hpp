#pragma once
// Small pieces the shell's windows share: text with Pango attributes (fixed
// line height, colouring, underline), the two button types interface files
// name ("VelmoraKVButton", "VelmoraRoundButton"), a block colour painted
// behind any widget, and the dark-preference check.
//
// Threads: the GTK (main) thread only.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::tutorial {

struct rgba {
  double red = 0, green = 0, blue = 0, alpha = 1.0;
  friend bool operator==(rgba const&, rgba const&) = default;
  GdkRGBA gdk() const { return {red, green, blue, alpha}; }
  static rgba from(GdkRGBA const& c) { return {c.red, c.green, c.blue, c.alpha}; }
};

// A text and its Pango attributes (what a label or button title shows).
class attributed_text {
 public:
  explicit attributed_text(std::string text);
  attributed_text(std::string text, PangoAttrList const* attributes);
  attributed_text(attributed_text const& other);
  attributed_text& operator=(attributed_text const& other);
  ~attributed_text();

  std::string const& text() const { return text_; }
  PangoAttrList* attributes() const { return attributes_; }
  std::optional<PangoAlignment> alignment;

  // A label's text and attributes.
  static attributed_text of_label(GtkLabel* label);
  // Shows the text in a label (alignment as justification).
  void show_in(GtkLabel* label) const;

 private:
  std::string text_;
  PangoAttrList* attributes_;
};

// The text with a font (none: bold, 14 points), a colour (none: black), a
// line height in points (Pango's absolute line height) and an alignment.
attributed_text make_attributed_string(std::string text, PangoFontDescription const* font,
                                       std::optional<rgba> color, std::optional<double> line_height,
                                       std::optional<PangoAlignment> alignment);

// A copy of text in which the first occurrence of part (none: the whole
// text) gets the colour (when given) and a single underline (when
// underline); a part that does not occur leaves the copy unchanged.
// Attributes are only added, never taken away.
attributed_text applying_color(attributed_text const& text, std::optional<std::string_view> part,
                               std::optional<rgba> color, bool underline);

// The button's title (its label child) coloured and, when underline,
// underlined over its whole text; a button without a label stays as it is.
void set_title_color(GtkButton* button, std::optional<rgba> color, bool underline = false);

// The dark appearance is preferred (GTK's dark-theme preference, or a
// theme whose name ends in "-dark" or ":dark").
bool is_dark_mode(GtkSettings* settings);

// A colour painted behind the widget's own drawing; none clears it.
void set_block_color(GtkWidget* widget, std::optional<rgba> color);
std::optional<rgba> block_color(GtkWidget* widget);

// The two button types. KVButton (a GtkButton) has the properties
// "text-color" (GdkRGBA) and "under-line" (bool); setting either, and the
// end of building from an interface file, restyle its title. RoundButton
// (a GtkToggleButton) fills an oval inscribed in its area.
GType kv_button_get_type();
GType round_button_get_type();
// Makes both types known, for interface files that name them.
void register_control_types();

void kv_button_set_text_color(GtkWidget* button, std::optional<rgba> color);
void kv_button_set_under_line(GtkWidget* button, bool on);

// The RoundButton's fill: on in the sibling flavour purple, on otherwise
// green, off grey.
rgba round_button_fill(bool on, bool kv_web);
// The flavour round buttons draw in (the program's own by default).
void set_round_button_flavour(bool kv_web);

}  // namespace velmora::tutorial
