// Thread names on Linux: pthread names hold at most 15 bytes plus the terminator.
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace tv::platform {

void thread_name_set(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tv::platform
