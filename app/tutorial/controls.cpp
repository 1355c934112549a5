/*
 * Styles GTK labels and button titles through Pango attribute lists, and implements two button
 * types and a coloured background for widgets. An attributed_text owns one list;
 * make_attributed_string() and applying_color() insert into it, and set_title_color() reads a
 * button's label, passes it through applying_color() and puts the attributes back. The KV button
 * keeps its properties in the instance and sends changes to set_title_color() by way of
 * kv_restyle(). Block colours live on the widget itself as keyed object data, which the draw
 * handler reads at paint time.
 */
#include "app/tutorial/controls.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "app/shell/bundle_info.hpp"

namespace velmora::tutorial {
namespace {

constexpr guint whole_text_end = PANGO_ATTR_INDEX_TO_TEXT_END;

// Maps 0..1 to Pango's 16-bit range. Values outside are clamped first, since the cast would wrap
// them: 0.5 gives 32768, 1.2 gives 65535.
guint16 channel(double v) {
  return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
}

// The list takes ownership of the attribute, so callers must not free it or insert it twice. The
// range is in bytes of the UTF-8 text, with end exclusive.
void insert(PangoAttrList* list, PangoAttribute* a, guint start, guint end) {
  a->start_index = start;
  a->end_index = end;
  pango_attr_list_insert(list, a);
}

void add_color(PangoAttrList* list, rgba const& c, guint start, guint end) {
  insert(list, pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)), start,
         end);
  // Pango keeps alpha in an attribute of its own, and its renderer takes 0 as "not set", which
  // would draw the text opaque. The floor of 1 keeps a fully transparent colour practically
  // invisible.
  insert(list, pango_attr_foreground_alpha_new(std::max<guint16>(1, channel(c.alpha))), start, end);
}

std::atomic<int> round_flavour{-1};  // -1: the program's own flavour

}  // namespace

attributed_text::attributed_text(std::string text)
    : text_(std::move(text)), attributes_(pango_attr_list_new()) {}

// The list is copied, so later insertions do not reach the label it came from. A label without
// attributes gives null, which becomes an empty list: attributes_ is never null, and the other
// methods rely on that. The cast is there because Pango's copy function takes a non-const pointer.
attributed_text::attributed_text(std::string text, PangoAttrList const* attributes)
    : text_(std::move(text)),
      attributes_(attributes ? pango_attr_list_copy(const_cast<PangoAttrList*>(attributes))
                             : pango_attr_list_new()) {}

// Pango lists are reference counted and changed in place, so sharing one would let a change to the
// copy show in the original. No move is declared, so moving an attributed_text ends up here too
// and leaves the source usable.
attributed_text::attributed_text(attributed_text const& other)
    : alignment(other.alignment),
      text_(other.text_),
      attributes_(pango_attr_list_copy(other.attributes_)) {}

attributed_text& attributed_text::operator=(attributed_text const& other) {
  if (this != &other) {
    PangoAttrList* copy = pango_attr_list_copy(other.attributes_);
    pango_attr_list_unref(attributes_);
    attributes_ = copy;
    text_ = other.text_;
    alignment = other.alignment;
  }
  return *this;
}

attributed_text::~attributed_text() { pango_attr_list_unref(attributes_); }

// The label keeps ownership of both results; the constructor copies them. Attributes that come
// from markup in the label are not part of what GTK returns here.
attributed_text attributed_text::of_label(GtkLabel* label) {
  return attributed_text(gtk_label_get_text(label), gtk_label_get_attributes(label));
}

void attributed_text::show_in(GtkLabel* label) const {
  gtk_label_set_text(label, text_.c_str());
  // The label takes its own reference to the list, so this object may be destroyed afterwards.
  gtk_label_set_attributes(label, attributes_);
  // Without an alignment the label keeps the justification it has.
  if (alignment) {
    GtkJustification const j = *alignment == PANGO_ALIGN_CENTER  ? GTK_JUSTIFY_CENTER
                               : *alignment == PANGO_ALIGN_RIGHT ? GTK_JUSTIFY_RIGHT
                                                                 : GTK_JUSTIFY_LEFT;
    gtk_label_set_justify(label, j);
  }
}

attributed_text make_attributed_string(std::string text, PangoFontDescription const* font,
                                       std::optional<rgba> color, std::optional<double> line_height,
                                       std::optional<PangoAlignment> alignment) {
  attributed_text out(std::move(text));
  PangoAttrList* list = out.attributes();
  if (font) {
    insert(list, pango_attr_font_desc_new(font), 0, whole_text_end);
  } else {
    // Only weight and size are set, so the family still comes from the widget's font. The size is
    // in Pango units, 14 * 1024 = 14336. The attribute copies the description, which is why it can
    // be freed at the end of this block.
    std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> bold(
        pango_font_description_new(), &pango_font_description_free);
    pango_font_description_set_weight(bold.get(), PANGO_WEIGHT_BOLD);
    pango_font_description_set_size(bold.get(), 14 * PANGO_SCALE);
    insert(list, pango_attr_font_desc_new(bold.get()), 0, whole_text_end);
  }
  add_color(list, color.value_or(rgba{0, 0, 0, 1}), 0, whole_text_end);
  // Converted to Pango units as well: a line height of 20.5 becomes 20992.
  if (line_height)
    insert(list,
           pango_attr_line_height_new_absolute(
               static_cast<int>(std::lround(*line_height * PANGO_SCALE))),
           0, whole_text_end);
  out.alignment = alignment;
  return out;
}

attributed_text applying_color(attributed_text const& text, std::optional<std::string_view> part,
                               std::optional<rgba> color, bool underline) {
  // Changed through attributes(): the copy has its own list.
  attributed_text out(text);  // NOLINT(performance-unnecessary-copy-initialization)
  guint start = 0;
  guint end = whole_text_end;
  if (part) {
    // find() counts bytes, which is what Pango expects: in "éb" the part "b" is at 2, because é
    // takes two bytes, and the range is 2 to 3. An empty part is found at 0 and gives the empty
    // range 0 to 0.
    auto const at = text.text().find(*part);
    if (at == std::string::npos) return out;
    start = static_cast<guint>(at);
    end = static_cast<guint>(at + part->size());
  }
  // Pango inserts behind attributes with the same start, and the later one wins, so a new
  // whole-text colour overrides an earlier whole-text colour.
  if (color) add_color(out.attributes(), *color, start, end);
  if (underline)
    insert(out.attributes(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start, end);
  return out;
}

void set_title_color(GtkButton* button, std::optional<rgba> color, bool underline) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  // A button whose child is a box, such as one with an icon beside its text, is left alone as
  // well.
  if (!child || !GTK_IS_LABEL(child)) return;
  GtkLabel* label = GTK_LABEL(child);
  auto const styled =
      applying_color(attributed_text::of_label(label), std::nullopt, color, underline);
  // Only the attributes are put back, not the text, so the label's text and mnemonic stay
  // untouched.
  gtk_label_set_attributes(label, styled.attributes());
}

bool is_dark_mode(GtkSettings* settings) {
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get() hands out a newly allocated theme name, which has to be freed; it may be null.
  // "Adwaita-dark" and "Adwaita:dark" count as dark by name, while a name with "dark" elsewhere
  // does not.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  std::string const name = theme ? theme : "";
  g_free(theme);
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

// ---- block colour -------------------------------------------------------

namespace {

GQuark block_color_quark() {
  static GQuark const q = g_quark_from_static_string("velmora-block-color");
  return q;
}
GQuark block_painter_quark() {
  static GQuark const q = g_quark_from_static_string("velmora-block-painter");
  return q;
}

// Runs before the widget's class handler, and returning FALSE lets the drawing go on to it. The
// handler stays connected after a colour is cleared; it then finds no data and paints nothing.
// Save and restore keep the colour from becoming the source of later drawing.
gboolean paint_block(GtkWidget* widget, cairo_t* cr, gpointer) {
  auto const* c =
      static_cast<GdkRGBA const*>(g_object_get_qdata(G_OBJECT(widget), block_color_quark()));
  if (c) {
    cairo_save(cr);
    gdk_cairo_set_source_rgba(cr, c);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  return FALSE;
}

}  // namespace

void set_block_color(GtkWidget* widget, std::optional<rgba> color) {
  if (color) {
    GdkRGBA const c = color->gdk();
    // The widget owns this copy: GLib frees it when another colour replaces it, when it is
    // cleared, or when the widget goes away.
    g_object_set_qdata_full(G_OBJECT(widget), block_color_quark(), gdk_rgba_copy(&c),
                            reinterpret_cast<GDestroyNotify>(gdk_rgba_free));
  } else {
    g_object_set_qdata(G_OBJECT(widget), block_color_quark(), nullptr);
  }
  // Painted before the widget's own drawing, by a handler connected once.
  if (!g_object_get_qdata(G_OBJECT(widget), block_painter_quark())) {
    g_signal_connect(widget, "draw", G_CALLBACK(paint_block), nullptr);
    // Only a marker that is not null. Without it each colour change would connect one more
    // handler, and a translucent colour would be painted several times over.
    g_object_set_qdata(G_OBJECT(widget), block_painter_quark(), GINT_TO_POINTER(1));
  }
  // Keeps a window from drawing its theme background over the colour.
  gtk_widget_set_app_paintable(widget, TRUE);
  gtk_widget_queue_draw(widget);
}

std::optional<rgba> block_color(GtkWidget* widget) {
  auto const* c =
      static_cast<GdkRGBA const*>(g_object_get_qdata(G_OBJECT(widget), block_color_quark()));
  if (!c) return std::nullopt;
  return rgba::from(*c);
}

// ---- VelmoraRoundButton --------------------------------------------------------

rgba round_button_fill(bool on, bool kv_web) {
  // Off is tested first, so the grey is the same in both flavours.
  if (!on) return {151 / 255.0, 151 / 255.0, 151 / 255.0, 1.0};
  if (kv_web) return {118 / 255.0, 101 / 255.0, 172 / 255.0, 1.0};
  return {120 / 255.0, 182 / 255.0, 71 / 255.0, 1.0};
}

// Queues no redraw: buttons already on screen take the new flavour when they are next drawn.
void set_round_button_flavour(bool kv_web) { round_flavour = kv_web ? 1 : 0; }

namespace {

// The parent instance must be the first member, since GObject casts between the two by address;
// the class struct below follows the same rule.
struct VelmoraRoundButton {
  GtkToggleButton parent;
};
struct VelmoraRoundButtonClass {
  GtkToggleButtonClass parent_class;
};

}  // namespace

// The macro declares round_button_class_init() and round_button_init() as static functions of this
// namespace, so their definitions have to stay outside the unnamed one.
G_DEFINE_TYPE(VelmoraRoundButton, round_button, GTK_TYPE_TOGGLE_BUTTON)

namespace {

gboolean round_button_draw(GtkWidget* widget, cairo_t* cr) {
  // The ordinary button is drawn first, so the fill covers its middle, title included.
  GTK_WIDGET_CLASS(round_button_parent_class)->draw(widget, cr);
  int const flavour = round_flavour.load();
  // A negative flavour means none was set, and the program's own is looked up at each draw.
  bool const kv_web = flavour < 0 ? bundle_info::is_kv_web() : flavour == 1;
  auto const fill =
      round_button_fill(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget)), kv_web);
  double const w = gtk_widget_get_allocated_width(widget);
  double const h = gtk_widget_get_allocated_height(widget);
  cairo_save(cr);
  cairo_translate(cr, w / 2.0, h / 2.0);
  // Turns the unit circle into an oval: at 40 by 20 it is centred at (20, 10) with radii 20 and
  // 10. The path survives the restore below, so it is filled with the scaling already undone.
  cairo_scale(cr, w / 2.0, h / 2.0);
  cairo_arc(cr, 0, 0, 1.0, 0, 2 * G_PI);
  cairo_restore(cr);
  cairo_set_source_rgba(cr, fill.red, fill.green, fill.blue, fill.alpha);
  cairo_fill(cr);
  return FALSE;
}

}  // namespace

static void round_button_class_init(VelmoraRoundButtonClass* klass) {
  GTK_WIDGET_CLASS(klass)->draw = round_button_draw;
}
static void round_button_init(VelmoraRoundButton*) {}

// ---- VelmoraKVButton -----------------------------------------------------------

namespace {

struct VelmoraKVButton {
  GtkButton parent;
  // Owned by the instance: replaced in kv_set_property() and freed in kv_finalize().
  GdkRGBA* text_color;  // null: none
  gboolean under_line;
};
struct VelmoraKVButtonClass {
  GtkButtonClass parent_class;
};

// GObject reserves property id 0, so the real ids start at 1.
enum { prop_0, prop_text_color, prop_under_line };

GtkBuildableIface* kv_parent_buildable = nullptr;

void kv_restyle(VelmoraKVButton* b) {
  std::optional<rgba> color;
  if (b->text_color) color = rgba::from(*b->text_color);
  set_title_color(GTK_BUTTON(b), color, b->under_line);
}

void kv_parser_finished(GtkBuildable* buildable, GtkBuilder* builder);
void kv_buildable_init(GtkBuildableIface* iface);

}  // namespace

G_DEFINE_TYPE_WITH_CODE(VelmoraKVButton, kv_button, GTK_TYPE_BUTTON,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_BUILDABLE, kv_buildable_init))

namespace {

void kv_parser_finished(GtkBuildable* buildable, GtkBuilder* builder) {
  // Overriding the interface method hides the parent's, so it is called from here; it may be null.
  if (kv_parent_buildable && kv_parent_buildable->parser_finished)
    kv_parent_buildable->parser_finished(buildable, builder);
  // A property set before the label child exists changes nothing on screen, so the stored values
  // are applied once more when building is done.
  kv_restyle(reinterpret_cast<VelmoraKVButton*>(buildable));
}

void kv_buildable_init(GtkBuildableIface* iface) {
  kv_parent_buildable = static_cast<GtkBuildableIface*>(g_type_interface_peek_parent(iface));
  iface->parser_finished = kv_parser_finished;
}

void kv_set_property(GObject* object, guint id, GValue const* value, GParamSpec* pspec) {
  auto* b = reinterpret_cast<VelmoraKVButton*>(object);
  switch (id) {
    case prop_text_color: {
      // The colour is borrowed from the value and must be copied to outlive this call. Null is
      // accepted and stands for no colour.
      auto const* c = static_cast<GdkRGBA const*>(g_value_get_boxed(value));
      if (b->text_color) gdk_rgba_free(b->text_color);
      b->text_color = c ? gdk_rgba_copy(c) : nullptr;
      kv_restyle(b);
      break;
    }
    case prop_under_line:
      b->under_line = g_value_get_boolean(value);
      kv_restyle(b);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void kv_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* b = reinterpret_cast<VelmoraKVButton*>(object);
  switch (id) {
    case prop_text_color: g_value_set_boxed(value, b->text_color); break;
    case prop_under_line: g_value_set_boolean(value, b->under_line); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void kv_finalize(GObject* object) {
  auto* b = reinterpret_cast<VelmoraKVButton*>(object);
  if (b->text_color) gdk_rgba_free(b->text_color);
  // Comes last, because the parent's finalize releases what the rest of the object holds.
  G_OBJECT_CLASS(kv_button_parent_class)->finalize(object);
}

}  // namespace

static void kv_button_class_init(VelmoraKVButtonClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = kv_set_property;
  object_class->get_property = kv_get_property;
  object_class->finalize = kv_finalize;
  g_object_class_install_property(
      object_class, prop_text_color,
      g_param_spec_boxed("text-color", "Text colour", "Colour of the title", GDK_TYPE_RGBA,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, prop_under_line,
      g_param_spec_boolean("under-line", "Underline", "Underlines the title", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void kv_button_init(VelmoraKVButton* b) {
  b->text_color = nullptr;
  b->under_line = FALSE;
}

void kv_button_set_text_color(GtkWidget* button, std::optional<rgba> color) {
  if (color) {
    GdkRGBA const c = color->gdk();
    g_object_set(button, "text-color", &c, nullptr);
  } else {
    // The first null is the property's value, the second ends the argument list.
    g_object_set(button, "text-color", nullptr, nullptr);
  }
}

void kv_button_set_under_line(GtkWidget* button, bool on) {
  g_object_set(button, "under-line", on ? TRUE : FALSE, nullptr);
}

void register_control_types() {
  // Forces each type's registration now, so that it can be found by name even if no code has
  // created such a button yet.
  g_type_ensure(kv_button_get_type());
  g_type_ensure(round_button_get_type());
}

}  // namespace velmora::tutorial
