// The recursive folder watch over inotify: one watch per folder (inotify is not
// recursive), added for every folder that appears; reads are not asked for.
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>

namespace tv::platform {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                 IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int fd, int stop_fd, FolderChangeHandler handler)
      : fd_(fd), stop_fd_(stop_fd), handler_(std::move(handler)) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    ::close(fd_);
    ::close(stop_fd_);
  }

  // Watches the folder and every folder below it; the files already inside are added to
  // `found` (they may have been written before their folder's watch existed).
  Result<void> add_tree(const std::string& folder, std::vector<std::string>* found) {
    if (auto r = add_one(folder); !r) return r;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code kind_ec;
      if (entry.is_symlink(kind_ec)) continue;
      if (entry.is_directory(kind_ec)) {
        (void)add_one(entry.path().string());
      } else if (found) {
        found->push_back(entry.path().string());
      }
    }
    return {};
  }

  void start() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  Result<void> add_one(const std::string& folder) {
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderMask);
    if (wd < 0) return fail("cannot watch ", folder, ": ", std::strerror(errno));
    folders_[wd] = folder;
    return {};
  }

  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      FolderChanges changes;
      while (true) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          event_take(*ev, changes);
        }
      }
      if (!changes.paths.empty() || changes.lost) {
        try {
          handler_(std::move(changes));
        } catch (...) {
        }
      }
    }
  }

  void event_take(const inotify_event& ev, FolderChanges& changes) {
    if (ev.mask & IN_Q_OVERFLOW) {
      changes.lost = true;
      return;
    }
    if (ev.mask & IN_IGNORED) {
      folders_.erase(ev.wd);
      return;
    }
    auto it = folders_.find(ev.wd);
    if (it == folders_.end() || ev.len == 0) return;
    std::string path = it->second + "/" + ev.name;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A folder made (or moved in) and filled before its watch existed: what it holds
      // already is reported now, so that no file is missed.
      (void)add_tree(path, &changes.paths);
      return;
    }
    if (ev.mask & IN_ISDIR) return;
    changes.paths.push_back(std::move(path));
  }

  int fd_;
  int stop_fd_;
  FolderChangeHandler handler_;
  std::unordered_map<int, std::string> folders_;  // touched only by the constructor's caller, then the thread
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> folder_watch_start(const std::vector<std::string>& roots,
                                                        FolderChangeHandler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail("cannot make a folder watch: ", std::strerror(errno));
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    int e = errno;
    ::close(fd);
    return fail("cannot make a folder watch: ", std::strerror(e));
  }
  auto watch = std::make_unique<InotifyWatch>(fd, stop_fd, std::move(handler));
  for (const auto& root : roots)
    if (auto r = watch->add_tree(root, nullptr); !r) return std::unexpected(r.error());
  watch->start();
  return std::unique_ptr<FolderWatch>(std::move(watch));
}

}  // namespace tv::platform
