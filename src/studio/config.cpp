// The studio's application configuration.
#include "src/studio/config.h"

namespace tv {

std::string studio_content_policy() {
  return "default-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: asset:; "
         "media-src 'self' blob: zorvmedia:; "
         "font-src 'self' data:; "
         "connect-src 'self'; "
         "script-src 'self'";
}

platform::WindowSetup studio_window_setup() {
  platform::WindowSetup w;
  w.label = "main";
  w.title = kStudioName;
  w.width = 1440;
  w.height = 900;
  w.min_width = 900;
  w.min_height = 600;
  w.decorated = false;
  w.centred = true;
  w.page = "/index.html";
  w.init_script = "window.__TOLLIVANE_MAC__ = false;";
  return w;
}

}  // namespace tv
