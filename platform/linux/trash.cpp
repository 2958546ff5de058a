// The Trash through GIO. See platform/trash.h.
#include "platform/trash.h"

#include <gio/gio.h>

namespace tv::platform {

Result<void> trash_move(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean done = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (done) return {};
  std::string words = error ? error->message : "the entry could not be moved to the Trash";
  if (error) g_error_free(error);
  return fail(words);
}

}  // namespace tv::platform
