// The recursive watch of folders for changes of the files in them: every file created,
// written, removed or renamed anywhere below a watched folder is reported with its path,
// from the watch's own thread. Reads alone are never reported. When the system lost
// notifications (its queue overflowed) the handler is told so, since any change may then
// be missing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

/// What one wake of the watch found: changed paths (files, and files found in a folder
/// that appeared, since they may have been written before the folder was watched), and
/// whether notifications were lost.
struct FolderChanges {
  std::vector<std::string> paths;
  bool lost = false;
};

/// Called on the watch's thread; must not block for long.
using FolderChangeHandler = std::function<void(FolderChanges changes)>;

/// A running watch; destroying it stops its thread and waits for it.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
};

/// Watches each folder and every folder below it, now and later (links are not followed).
/// Errors: the system's, when the watch cannot be made or a root cannot be watched.
Result<std::unique_ptr<FolderWatch>> folder_watch_start(const std::vector<std::string>& roots,
                                                        FolderChangeHandler handler);

}  // namespace tv::platform
