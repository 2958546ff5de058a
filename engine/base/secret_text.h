// Two tests that keep secrets and noise out of texts handed to agents: whether a text seems
// to hold a password, key or token, and whether a file of a project is a small text file
// worth reading at all.
#pragma once

#include <cstdint>
#include <string_view>

namespace tv {

/// True when the text holds a private key block, a known token form, a web token, a URL
/// with a password, a password-like assignment, a bearer credential, a connection string
/// with a secret part, or a long random-looking run (e-mail addresses masked first).
bool text_looks_secret(std::string_view text);

/// True when the file name (one path piece, any case) names a secret or a machine-made file:
/// .env files, SSH keys, key, certificate and key-store files, names holding secret,
/// credential, password, passwd, token, private, api key or service account, lock files,
/// minified scripts, maps.
bool path_looks_secret(std::string_view name);

/// True for a file of at most 256 KiB, at most 8 pieces deep inside the project, in no
/// hidden, dependency, build or cache folder, not hidden or secret itself, and with a text
/// extension (or named changelog, license or readme).
bool project_file_wanted(std::string_view relative_path, uint64_t size);

}  // namespace tv
