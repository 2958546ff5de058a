// Known folders of the current user (XDG base directories on Linux).
#pragma once

#include <optional>
#include <string>

namespace tv::platform {

/// The user's home folder ($HOME, else the password database); absent when neither has one.
std::optional<std::string> home_dir();
/// $XDG_DATA_HOME, else ~/.local/share; absent without a home folder.
std::optional<std::string> data_home();
/// $XDG_CONFIG_HOME, else ~/.config; absent without a home folder.
std::optional<std::string> config_home();
/// The default data folder of Tollivane: <data_home>/tollivane.
std::optional<std::string> default_data_dir();

}  // namespace tv::platform
