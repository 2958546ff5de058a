// The open-files limit through setrlimit.
#include "platform/open_files.h"

#include <sys/resource.h>

namespace tv::platform {

void open_files_limit_raise() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tv::platform
