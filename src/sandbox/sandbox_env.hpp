// What of the program's own environment reaches the processes the assistant
// starts: all of it but the variables whose names mark them as secrets (the
// table below, in any case), those whose value carries credentials in an
// address (`scheme://user:password@host`) and the program's own VELMORA_
// settings, unless VELMORA_KEEP_ENV names them. The README's table is this one.
#pragma once

#include <string_view>

namespace velmora::sandbox_env {

// The setting that names the variables kept all the same (comma or space separated).
inline constexpr std::string_view kKeepSetting = "VELMORA_KEEP_ENV";

// Where a mark is looked for in the upper-cased name; its words are the
// parts between underscores.
enum class Match {
    Contains,  // anywhere in the name
    EndsWith,  // at its end
    Word,      // as one of its words
};
struct SecretMark {
    std::string_view text;
    Match match;
    std::string_view except;  // a name, or a word holding the mark, that passes all the same
    std::string_view example;
};
inline constexpr SecretMark kSecretMarks[] = {
    {"KEY", Match::Contains, "", "OPENAI_API_KEY"},
    {"SECRET", Match::Contains, "", "AWS_SECRET_ACCESS_KEY"},
    {"TOKEN", Match::Contains, "", "GITHUB_TOKEN"},
    {"CREDENTIAL", Match::Contains, "", "GIT_CREDENTIALS"},
    {"PASS", Match::Contains, "", "DB_PASS, TWINE_PASSWD, PASSPHRASE"},
    {"PWD", Match::EndsWith, "PWD, OLDPWD", "MYSQL_PWD"},
    {"AUTH", Match::Contains, "AUTHOR, AUTHORS", "DOCKER_AUTH_CONFIG, NPM_CONFIG__AUTH, SSH_AUTH_SOCK"},
    {"PAT", Match::Word, "", "GH_PAT"},
    {"DSN", Match::EndsWith, "", "SENTRY_DSN"},
    {"JWT", Match::Word, "", "CI_JOB_JWT"},
};

// Whether `name` is marked as a secret by the table.
bool names_a_secret(std::string_view name);
// Whether `value` holds an address with a password (`user:password@`).
bool carries_credentials(std::string_view value);
// Whether the program's variable `name` with `value` is handed on to such a process.
bool inherited(std::string_view name, std::string_view value);

}  // namespace velmora::sandbox_env
