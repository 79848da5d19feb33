// What of the program's own environment reaches the processes the assistant
// starts: only the variables a login shell and the user's toolchains need
// (the table below, names in any case), each left out all the same when its
// value carries a credential; the variables VELMORA_KEEP_ENV names reach
// them as they are. The README's table is this one.
#pragma once

#include <string_view>

namespace velmora::sandbox_env {

// The setting that names the variables kept all the same (comma or space
// separated, `*` and `?` as in a shell's patterns).
inline constexpr std::string_view kKeepSetting = "VELMORA_KEEP_ENV";

// How a row's text is held against the upper-cased name (a word of a
// secret: AUTH, TOKEN, PASS, SECRET, KEY).
enum class Match {
    Name,      // the whole name
    Prefix,    // its start, where no word of a secret follows it
    Suffix,    // its end, where no word of a secret comes before it
    Folders,   // as Suffix, and the value is folders (`/…`, `~/…`, `./…`, `:` between them)
};
struct Passing {
    std::string_view text;
    Match match;
    std::string_view example;
};
inline constexpr Passing kPassing[] = {
    {"USER", Match::Name, "USER"},
    {"LOGNAME", Match::Name, "LOGNAME"},
    {"SHELL", Match::Name, "SHELL"},
    {"LANG", Match::Name, "LANG"},
    {"LC_", Match::Prefix, "LC_ALL, LC_CTYPE"},
    // The package managers' own settings (a mirror, an offline cache), as scripts' dependencies need them.
    {"PIP_", Match::Prefix, "PIP_INDEX_URL, PIP_FIND_LINKS"},
    {"NPM_CONFIG_", Match::Prefix, "npm_config_registry, npm_config_cache"},
    {"TERM", Match::Name, "TERM"},
    {"COLORTERM", Match::Name, "COLORTERM"},
    {"TZ", Match::Name, "TZ"},
    {"EDITOR", Match::Name, "EDITOR"},
    {"VISUAL", Match::Name, "VISUAL"},
    {"PAGER", Match::Name, "PAGER"},
    {"XDG_CONFIG_DIRS", Match::Name, "XDG_CONFIG_DIRS"},
    {"XDG_DATA_DIRS", Match::Name, "XDG_DATA_DIRS"},
    {"_PROXY", Match::Suffix, "HTTPS_PROXY, http_proxy, NO_PROXY"},
    {"SSL_CERT_FILE", Match::Name, "SSL_CERT_FILE"},
    {"REQUESTS_CA_BUNDLE", Match::Name, "REQUESTS_CA_BUNDLE"},
    {"CURL_CA_BUNDLE", Match::Name, "CURL_CA_BUNDLE"},
    {"NODE_EXTRA_CA_CERTS", Match::Name, "NODE_EXTRA_CA_CERTS"},
    {"GIT_SSL_CAINFO", Match::Name, "GIT_SSL_CAINFO"},
    {"VIRTUAL_ENV", Match::Name, "VIRTUAL_ENV"},
    {"HOME", Match::Folders, "HOME, JAVA_HOME, CARGO_HOME, XDG_CONFIG_HOME"},
    {"PATH", Match::Folders, "PATH, GOPATH, PYTHONPATH, LD_LIBRARY_PATH"},
    {"ROOT", Match::Folders, "GOROOT, PYENV_ROOT"},
    {"PREFIX", Match::Folders, "NPM_CONFIG_PREFIX"},
    {"DIR", Match::Folders, "TMPDIR, SSL_CERT_DIR, XDG_RUNTIME_DIR"},
};

// Whether a row of the table passes `name` with `value` (the program's own
// VELMORA_ settings never pass).
bool passes_by_name(std::string_view name, std::string_view value);
// Whether `value` carries a credential: an address with user information
// (`scheme://user@host`, `user:password@host:port`), `user:password` alone,
// a token in an address's path, a parameter that holds a password, token,
// key, passphrase, signature or secret (`password=`, `AccountKey=`,
// `?private_token=`, `?key=`, `X-Amz-Signature=`, `-Dssl.keyStorePassword=`),
// a private key, or a token alone, also once percent-decoded.
bool carries_credentials(std::string_view value);
// Whether the program's variable `name` with `value` is handed on to such a process.
bool inherited(std::string_view name, std::string_view value);

}  // namespace velmora::sandbox_env
