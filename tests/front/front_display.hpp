#pragma once
// The desktop the front's tests draw on: one Xvfb per test process (started
// on first use, ended with the process), GTK initialised on it, accessibility
// bridge off, a private session bus. Screenshots are taken in process and
// written to the test output folder; their paths are printed.
#include <filesystem>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkWindow GdkWindow;

namespace velmora::test {

// The display's name (":N"); GTK is initialised on it. Throws when Xvfb or
// GTK does not start.
std::string const& front_display();

// The folder screenshots go to (created).
std::filesystem::path front_output_folder();

// Writes the window's pixels as PNG to the output folder under name, prints
// the path and returns it; empty when nothing could be read.
std::filesystem::path save_screenshot(GdkWindow* window, std::string const& name);

// True when the PNG at path holds more than one colour (something was drawn).
bool has_content(std::filesystem::path const& png);

}  // namespace velmora::test
