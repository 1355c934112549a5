#pragma once
// The about window, from "ui/About.ui" in the resources: the version line
// ("Version " release "." build) and two links, to the web site's privacy
// and terms-of-use pages, which open in the browser. Closing hides the
// window; show() presents it again. A missing interface file gives an empty
// window. Main thread only; each showing logs the version line (all it does
// without a display).
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "app/shell/desktop_front.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velmora {
class browser_controller;
}

namespace velmora::front {

// The web site the legal pages live on (a setting of the build).
std::string default_web_site();

class gtk_about_window final : public about_window {
 public:
  struct options {
    std::filesystem::path resources;            // folder holding ui/
    std::string web_site = default_web_site();  // "https://host"
  };
  // browser must outlive this object.
  gtk_about_window(options const& opts, browser_controller& browser,
                   std::shared_ptr<spdlog::logger> log = nullptr);
  ~gtk_about_window() override;
  gtk_about_window(gtk_about_window const&) = delete;
  gtk_about_window& operator=(gtk_about_window const&) = delete;

  void show() override;
  void hide();

  std::string const& version_line() const { return version_line_; }
  std::string const& privacy_url() const { return privacy_url_; }
  std::string const& terms_url() const { return terms_url_; }
  GtkWidget* window() const { return window_; }
  GtkWidget* label(char const* name) const;  // "lblVersion", "lblPrivacy", "lblTerms"

 private:
  struct callbacks;
  void make_link(GtkWidget* label, std::string const& url);

  browser_controller& browser_;
  std::shared_ptr<spdlog::logger> log_;
  std::string privacy_url_;
  std::string terms_url_;
  std::string version_line_;
  struct builder_deleter {
    void operator()(void* b) const;
  };
  std::unique_ptr<void, builder_deleter> builder_;
  GtkWidget* window_ = nullptr;
};

}  // namespace velmora::front
