// The error value's out-of-line pieces.
#include "engine/base/error.h"

namespace tv {

std::unexpected<Error> fail_text(std::string&& text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tv
