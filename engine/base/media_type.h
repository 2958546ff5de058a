// The media type of a file by its name's extension, as the file views and the attachments
// show it.
#pragma once

#include <string>
#include <string_view>

namespace tv {

/// The media type for the extension of the path's last part (ASCII letters compared
/// small); "text/plain" for an extension outside the table or none.
std::string media_type_of(std::string_view path);

}  // namespace tv
