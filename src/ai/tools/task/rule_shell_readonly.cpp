/*
 * Judges from its text whether a command line stays within the read-only programs, subcommands and
 * options listed here; nothing is run. check() marks the quoting of each byte, rejects
 * redirections, follows substitutions by calling itself on their inner text, and then has
 * check_segment() judge the pieces between separators. An empty optional means accepted, and a
 * string is the refusal reason shown to the model. The functions share only constant tables, but
 * the byte marks are valid only for the exact text they were computed from.
 */
#include "ai/tools/task/rule_shell_readonly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/utf8_util.hpp"

namespace velmora::shell_readonly {
namespace {

using Names = std::span<const std::string_view>;

// Compared with the result of program_name(), so entries need lower case and no path. The table is
// applied to arguments as well as to the program itself: `grep kill app.log` is refused because of
// the word `kill`.
constexpr std::string_view kRefused[] = {
    "rm", "rmdir", "del", "erase", "rd", "mv", "move", "cp", "copy", "mkdir", "md", "touch", "ln", "chmod", "chown",
    "chgrp", "truncate", "shred", "dd", "tee", "remove-item", "ri", "rmi", "move-item", "mi", "copy-item", "cpi",
    "new-item", "ni", "set-content", "sc", "add-content", "ac", "clear-content", "clc", "out-file", "rename-item",
    "rni", "ren", "set-item", "si", "clear-item", "cli", "invoke-item", "ii", "invoke-expression", "iex",
    "invoke-command", "icm", "start-process", "saps", "start", "stop-process", "spps", "kill", "pkill", "killall",
    "taskkill", "stop-service", "restart-service", "set-location", "cd", "sl", "chdir", "push-location", "pushd",
    "set-executionpolicy", "remove-module", "install-module", "install-package", "register-scheduledtask",
    "new-service", "set-itemproperty", "sp", "remove-itemproperty", "rp", "new-itemproperty", "clear-host", "cls",
    "clear", "sudo", "su", "doas", "runas", "pkexec", "osascript", "cmd", "cmd.exe", "powershell", "pwsh", "sh",
    "bash", "zsh", "fish", "eval", "exec", "source", "xargs", "env", "nohup", "setsid", "screen", "tmux", "curl",
    "wget", "invoke-webrequest", "iwr", "invoke-restmethod", "irm", "ssh", "scp", "sftp", "rsync", "ftp", "telnet",
    "nc", "ncat", "netcat", "ping", "nmap", "apt", "apt-get", "yum", "dnf", "brew", "choco", "winget", "scoop", "pip",
    "pip3", "gem", "docker", "podman", "kubectl", "helm", "systemctl", "service", "launchctl", "reg", "regedit",
    "sc.exe", "net", "netsh", "diskpart", "format", "mkfs", "mount", "umount", "shutdown", "reboot", "poweroff",
    "halt",
};

// Being listed is only the first condition. Tools such as git, npm or python must also pass
// subcommand_ok(), and find, sort or xxd have options judged in option_refusal(). The entry `?`
// can match only in PowerShell, since check_segment() refuses a glob character in the program's
// place for the other shells.
constexpr std::string_view kAllowed[] = {
    "rg", "grep", "egrep", "fgrep", "find", "fd", "ls", "dir", "tree", "wc", "sort", "uniq", "cut", "tr", "head",
    "tail", "cat", "file", "stat", "du", "df", "pwd", "which", "where", "whereis", "type", "echo", "printf",
    "basename", "dirname", "realpath", "readlink", "column", "nl", "diff", "cmp", "comm", "strings", "xxd", "hexdump",
    "od", "md5sum", "sha1sum", "sha256sum", "get-childitem", "gci", "get-content", "gc", "get-item", "gi",
    "select-string", "sls", "measure-object", "measure", "select-object", "select", "where-object", "?",
    "foreach-object", "foreach", "%", "sort-object", "group-object", "group", "format-table", "ft", "format-list",
    "fl", "format-wide", "fw", "out-string", "get-location", "gl", "get-date", "test-path", "resolve-path", "rvpa",
    "split-path", "join-path", "write-output", "write-host", "get-command", "gcm", "get-filehash", "compare-object",
    "compare", "convertfrom-json", "convertto-json", "convertfrom-csv", "convertto-csv", "get-process", "gps",
    "get-service", "gsv", "get-computerinfo", "get-host", "get-unique", "gu", "out-host", "oh", "git", "mvn",
    "gradle", "gradlew", "cargo", "npm", "pnpm", "yarn", "node", "python", "python3", "java", "javac", "go",
    "dotnet", "rustc",
};

// Looked up with lower-cased arguments, so `git branch -D x` is caught through the entry `-d`. For
// the same reason a harmless upper-case option is refused when its lower-case form is listed.
constexpr std::string_view kGitRefused[] = {
    "-d", "-D", "-m", "-M", "-c", "-C", "--delete", "--move", "--copy", "--force", "-f", "--unset", "--unset-all",
    "--add", "--replace-all", "--edit", "-e", "--rename-section", "--remove-section", "add", "set-url", "remove",
    "rm", "rename", "prune", "push", "pop", "drop", "apply", "clear", "update", "init", "deinit", "lock", "unlock",
    "expire", "set-branch", "set-head", "move", "repair", "create", "save",
};

constexpr std::string_view kGitSubs[] = {
    "log", "tag", "show", "diff", "grep", "help", "blame", "stash", "status", "reflog", "branch", "remote", "config",
    "ls-tree", "version", "ls-files", "rev-list", "shortlog", "describe", "cat-file", "name-rev", "worktree",
    "rev-parse", "submodule", "for-each-ref", "count-objects",
};

constexpr std::string_view kMvnSubs[] = {
    "help:describe", "help:evaluate", "dependency:tree", "dependency:list", "dependency:analyze",
    "help:effective-pom", "versions:display-dependency-updates",
};
constexpr std::string_view kNodePmSubs[] = {"ls", "why", "list", "view", "info", "root", "prefix", "outdated"};
constexpr std::string_view kGradleSubs[] = {"help", "tasks", "projects", "properties", "dependencies"};
constexpr std::string_view kCargoSubs[] = {"tree", "search", "metadata"};
constexpr std::string_view kRuntimes[] = {"go", "node", "java", "javac", "python", "python3", "dotnet", "rustc"};
// The argument is lower-cased before the lookup, so `python -V` matches `-v`.
constexpr std::string_view kRuntimeVersion[] = {"-v", "version", "-version", "--version"};
constexpr std::string_view kListFlags[] = {"-l", "--list", "--merged", "--contains", "--no-merged", "--points-at"};
constexpr std::string_view kConfigReads[] = {"-l", "--get", "--list", "--get-all", "--get-regexp"};

// Variables that make an allowed program run another one, or load code.
constexpr std::string_view kRunningVars[] = {"PAGER", "LESSOPEN", "EDITOR", "RIPGREP_CONFIG_PATH", "BASH_ENV", "ENV",
                                             "PATH"};
// Matched as the start of a name and with case respected: GIT_PAGER and LD_PRELOAD are both
// covered.
constexpr std::string_view kRunningVarPrefixes[] = {"GIT_", "LD_"};

// Nested substitutions deeper than this are refused rather than followed.
constexpr int kMaxDepth = 8;

constexpr std::string_view kEmpty = "command is empty";
// Also the reason given for options and operands that make a program write a file, such as `sort
// -o`.
constexpr std::string_view kRedirect =
    "contains output redirection (> / >> / Out-File); the read-only shell does not allow writing files";
constexpr std::string_view kNested = "a non-read-only command is nested inside $()";

bool in(Names list, std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); }

std::string refused_program(std::string_view token) {
    return fmt::format(
        "`{}` is not a read-only command and cannot be run by the subagent; for modify/install/network operations, "
        "tell the main agent in the report",
        token);
}
std::string not_allowed(std::string_view token) {
    return fmt::format(
        "`{}` is not in the read-only command whitelist (allowed: rg/grep/find/ls/dir/Get-ChildItem/Get-Content/cat/"
        "head/tail/wc/tree/git log|show|blame|grep|diff/mvn dependency:tree etc.)",
        token);
}
std::string bad_subcommand(std::string_view segment) {
    return fmt::format("`{}` only allows read-only subcommands (e.g. git log/show/diff/blame/grep, mvn dependency:tree)",
                       segment);
}
std::string in_arguments(std::string_view token) {
    return fmt::format("non-read-only command `{}` appears in the arguments", token);
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips all quotes at both ends, paired or not and of either kind; quotes in the middle of the
// word stay.
std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

// Where each byte of a command stands: outside quotes, inside double or
// single quotes, or taken literally after "\" (the quote and escape
// characters themselves are never Plain).
enum class At : unsigned char { Plain, Double, Single, Quoting };

// Returns one mark per byte, so an index into `text` is also an index into the result. For `a'b'`
// the marks are Plain, Quoting, Single, Quoting. A quote that is never closed keeps the rest of
// the text marked as quoted. PowerShell does not escape with a backslash, so there it counts as an
// ordinary character.
std::vector<At> scan(std::string_view text, ShellFamily family) {
    std::vector<At> at(text.size(), At::Plain);
    const bool escapes = family != ShellFamily::PowerShell;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the backslash, because a backslash has no effect between single quotes: in
        // `'a\'` the second quote closes the string.
        if (quote == '\'') {
            at[i] = c == '\'' ? At::Quoting : At::Single;
            if (c == '\'') quote = 0;
            continue;
        }
        // The backslash and the byte after it are both marked Quoting, so `\;` does not end a
        // segment and `\"` neither opens nor closes a string. A backslash at the very end marks
        // just itself.
        if (escapes && c == '\\') {
            at[i] = At::Quoting;
            if (i + 1 < text.size()) at[++i] = At::Quoting;
            continue;
        }
        if (quote == '"') {
            at[i] = c == '"' ? At::Quoting : At::Double;
            if (c == '"') quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            at[i] = At::Quoting;
        }
    }
    return at;
}

// The tokens of one segment: as `tokenize`, and where "\" escapes, the
// escaped character stays in its token without opening a quote.
std::vector<std::string> tokens_of(std::string_view text, ShellFamily family) {
    if (family == ShellFamily::PowerShell) return tokenize(text);
    const auto at = scan(text, family);
    std::vector<std::string> out;
    std::string token;
    bool open = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = utf8_util::decode_at(text, i);
        if (at[i] == At::Plain && utf8_util::is_white_space(step.cp)) {
            if (open) out.push_back(std::move(token));
            // A moved-from string has unspecified content, so it must be cleared before the next
            // token is collected.
            token.clear();
            open = false;
        } else {
            token.append(text.substr(i, step.len));
            open = true;
        }
        i += step.len;
    }
    if (open) out.push_back(std::move(token));
    return out;
}

// A word as the shell hands it on: quotes removed and, where "\" escapes, the
// escaped character kept without its "\" (inside double quotes only before
// $ ` " \ and a line feed). PowerShell words lose their outer quotes only.
std::string unescaped(std::string_view word, ShellFamily family) {
    if (family == ShellFamily::PowerShell) return std::string(trim_quotes(word));
    // Walks the word with the same quote rules as scan(). A backslash in last position has nothing
    // to escape and is kept as a character.
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (c == '\\' && i + 1 < word.size()) {
            const char next = word[i + 1];
            // Between double quotes `"a\$b"` becomes a$b, while `"a\bc"` keeps its backslash
            // because b is not in the set.
            if (quote == '"' && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) {
                out += c;
            } else {
                out += next;
                ++i;
            }
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

// The end of a "$(" or "(" substitution whose inner text starts at `from`:
// the index of its closing ")", or the end of the text.
std::size_t closing_paren(std::string_view text, std::size_t from) {
    // Starts at 1 for the parenthesis already opened before `from`. For `$(ls (a))` and from = 2,
    // the depth rises to 2 at index 5, falls to 1 at 7 and reaches 0 at 8, which is returned.
    int depth = 1;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) return i;
    }
    return text.size();
}

// Declared ahead because check() and inner_refused() call each other through
// check_substitutions().
std::optional<std::string> check(std::string_view command, ShellFamily family, int depth);

// A PowerShell expression inside "$(": refused when any token names a refused program.
bool expression_refused(std::string_view inner) {
    for (const auto& t : tokenize(inner)) {
        if (in(kRefused, program_name(trim_quotes(t)))) return true;
    }
    return false;
}

// Reduces the verdict on an inner text to yes or no; the caller reports one general reason for
// nested commands. An empty substitution such as `$()` counts as refused, because check() gives a
// reason for an empty command.
bool inner_refused(std::string_view inner, ShellFamily family, int depth) {
    inner = utf8_util::trim(inner);
    // In PowerShell `$($x.Name)` holds an expression, not a command, so looking up its first word
    // as a program would refuse it. `$(Get-Date)` starts with neither character and takes the
    // normal path.
    if (family == ShellFamily::PowerShell && !inner.empty() && (inner[0] == '$' || inner[0] == '[')) {
        return expression_refused(inner);
    }
    // The outermost command has depth 0, so eight nested levels are followed and a ninth is
    // refused. This bounds the recursion for input that nests without end.
    if (depth >= kMaxDepth) return true;
    return check(inner, family, depth + 1).has_value();
}

// Every command substitution: "$(" anywhere (quotes do not hide it), and
// for the shells that have them backquotes, fish's bare "(" and "<(".
std::optional<std::string> check_substitutions(std::string_view cmd, const std::vector<At>& at, ShellFamily family,
                                               int depth) {
    const bool posix_like = family != ShellFamily::PowerShell;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        // Backquotes still substitute inside double quotes, but not inside single quotes or after
        // a backslash.
        const bool unquoted_or_double = at[i] == At::Plain || at[i] == At::Double;
        std::size_t from = 0, end = 0;
        if (cmd[i] == '$' && i + 1 < cmd.size() && cmd[i + 1] == '(') {
            from = i + 2;
            end = closing_paren(cmd, from);
        } else if (posix_like && at[i] == At::Plain && cmd[i] == '<' && i + 1 < cmd.size() && cmd[i + 1] == '(') {
            // Process substitution is refused without a look at its content, so even `<(ls)` does
            // not pass.
            return std::string(kNested);
        } else if (posix_like && unquoted_or_double && cmd[i] == '`') {
            from = i + 1;
            end = from;
            while (end < cmd.size() && !(cmd[end] == '`' && (at[end] == At::Plain || at[end] == At::Double))) ++end;
        } else if (family == ShellFamily::Fish && unquoted_or_double && cmd[i] == '(') {
            from = i + 1;
            end = closing_paren(cmd, from);
        } else {
            continue;
        }
        // The inner text is scanned anew, with no quote open at its start. In `"$(ls > f)"` the
        // `>` is Double for the outer scan but Plain for the inner one, and is refused there.
        if (inner_refused(cmd.substr(from, end - from), family, depth)) return std::string(kNested);
        // Together with the loop's own increment this resumes after the closing character. For an
        // unclosed substitution `end` is the size of the text and the loop finishes.
        i = end;
    }
    return std::nullopt;
}

// Segments between ";", "|", "||", "&&" and line feeds outside quotes; in
// the POSIX-like shells a lone "&" (a background job) ends a segment too.
std::vector<std::string_view> segments_of(std::string_view cmd, const std::vector<At>& at, ShellFamily family) {
    // The segments are views into `cmd` and must not outlive its buffer.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Adds the trimmed text from `start` to `end` and continues at `next`. For `ls && pwd` the
    // call cut(3, 5) adds `ls`, and the final cut(9, 9) adds `pwd`. Blank pieces are dropped, so a
    // trailing `;` adds no segment.
    auto cut = [&](std::size_t end, std::size_t next) {
        auto seg = utf8_util::trim(cmd.substr(start, end - start));
        if (!seg.empty()) out.push_back(seg);
        start = next;
    };
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        // Keeps `grep "a|b" f` in one piece, since the bar is marked Double.
        if (at[i] != At::Plain) continue;
        const char c = cmd[i];
        const char next = i + 1 < cmd.size() ? cmd[i + 1] : '\0';
        if (c == '\n' || c == ';') {
            cut(i, i + 1);
        } else if (c == '|') {
            const std::size_t len = next == '|' ? 2 : 1;
            cut(i, i + len);
            i += len - 1;
        } else if (c == '&' && next == '&') {
            cut(i, i + 2);
            // The neighbours are checked because the `&` in `2>&1` belongs to a redirection;
            // cutting there would leave `1` to be judged as a program.
            ++i;
        } else if (c == '&' && family != ShellFamily::PowerShell && next != '>' && (i == 0 || cmd[i - 1] != '>')) {
            cut(i, i + 1);
        }
    }
    cut(cmd.size(), cmd.size());
    return out;
}

bool running_variable(std::string_view name) {
    if (in(kRunningVars, name)) return true;
    return std::any_of(std::begin(kRunningVarPrefixes), std::end(kRunningVarPrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

// The read-only subcommands of the build and version tools; `args` are lower-cased.
bool subcommand_ok(std::string_view program, const std::vector<std::string>& args) {
    // The subcommand is the first argument without a leading dash, and args.size() stands for
    // none. Values of options are not recognised: in `git -C dir log` the subcommand found is
    // `dir`, so the command is refused.
    std::size_t sub_at = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty() || args[i][0] != '-') {
            sub_at = i;
            break;
        }
    }
    const std::string sub = sub_at < args.size() ? args[sub_at] : std::string();
    // Words after the subcommand that are not options: `git remote show origin` gives show and
    // origin. Without a subcommand the loop starts past the end and leaves the list empty.
    std::vector<std::string> rest;
    for (std::size_t i = sub_at + 1; i < args.size(); ++i) {
        if (args[i].empty() || args[i][0] != '-') rest.push_back(args[i]);
    }
    auto any_arg = [&](Names names) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return in(names, a); });
    };
    auto first_rest_in = [&](Names names) { return !rest.empty() && in(names, rest[0]); };

    if (program == "git") {
        if (sub_at == args.size() || !in(kGitSubs, sub)) return false;
        // Checks every argument, including search words, so `git log --grep update` is refused
        // too. It runs before the rules per subcommand, which can therefore ignore these words.
        if (any_arg(kGitRefused)) return false;
        // Without further words these two list names, but `git branch topic` would create a
        // branch. A name is accepted only beside a listing flag, as in `git tag -l v1`.
        if (sub == "tag" || sub == "branch") return rest.empty() || any_arg(kListFlags);
        // A bare `git stash` puts the changes away, so unlike `remote` or `submodule` it needs an
        // explicit word.
        if (sub == "stash") return first_rest_in(std::array<std::string_view, 2>{"list", "show"});
        if (sub == "worktree") return first_rest_in(std::array<std::string_view, 1>{"list"});
        if (sub == "submodule") return rest.empty() || rest[0] == "status";
        if (sub == "remote") return rest.empty() || rest[0] == "get-url" || rest[0] == "show";
        // `git config user.name` is refused although it only reads, because a reading flag must be
        // present; the same form with a value appended would set it.
        if (sub == "config") return any_arg(kConfigReads);
        return true;
    }
    // Accepts a subcommand from the table or a lone version flag, as in `cargo --version`.
    auto listed_or_version = [&](Names subs) { return (sub_at < args.size() && in(subs, sub)) || subcommand_allowed(args); };
    if (program == "mvn") return listed_or_version(kMvnSubs);
    if (program == "npm" || program == "pnpm" || program == "yarn") return listed_or_version(kNodePmSubs);
    if (program == "gradle" || program == "gradlew") return listed_or_version(kGradleSubs);
    if (program == "cargo") return listed_or_version(kCargoSubs);
    // These run code, so exactly one argument is accepted and it must ask for the version. `python
    // x.py` and a bare `node` are both refused.
    if (in(kRuntimes, program)) return args.size() == 1 && in(kRuntimeVersion, args[0]);
    return true;
}

// Operands of a program: arguments that are not options nor the values of
// the options listed in `valued`.
std::size_t operand_count(const std::vector<std::string>& args, Names valued) {
    // For `-f 1 in out` with `-f` in `valued`, the 1 is skipped and the count is 2. A lone `-` has
    // length 1 and counts as an operand, since it conventionally names standard input or output.
    std::size_t n = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a.size() > 1 && a[0] == '-') {
            if (in(valued, a)) ++i;
            continue;
        }
        ++n;
    }
    return n;
}

// Finds a letter inside joined short options, as x in `-Hx`; words starting with `--` never match.
// A value attached to another option is searched too, so `sort -to` is treated as containing `-o`.
bool short_cluster_has(std::string_view arg, std::string_view letters) {
    return arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.substr(1).find_first_of(letters) != std::string_view::npos;
}

// Options of allowed programs that write files (the redirection reason) or
// run other programs; `raw` are the arguments as the program gets them.
std::optional<std::string> option_refusal(std::string_view program, const std::vector<std::string>& raw,
                                          const std::vector<std::string>& written) {
    // `raw` and `written` must have the same length and order, because a hit at raw[i] is reported
    // as written[i]. `raw` keeps its case, which separates git's `-O`, which opens a pager, from
    // the harmless `-o` of `git grep`.
    auto writes = [](bool hit) { return hit ? std::optional<std::string>(kRedirect) : std::nullopt; };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string_view a = raw[i];
        bool runs = false;
        bool writes_file = false;
        if (program == "find") {
            runs = a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir" || a == "-delete";
            // The prefix also covers `-fprintf` and `-fprint0`.
            writes_file = a.starts_with("-fprint") || a == "-fls";
        } else if (program == "rg") {
            runs = a == "--pre" || a.starts_with("--pre=");
        } else if (program == "fd") {
            runs = a == "--exec" || a == "--exec-batch" || a.starts_with("--exec=") || a.starts_with("--exec-batch=") ||
                   short_cluster_has(a, "xX");
        } else if (program == "sort") {
            writes_file = a == "--output" || a.starts_with("--output=") || short_cluster_has(a, "o");
        } else if (program == "tree") {
            writes_file = a.starts_with("-o");
        } else if (program == "git") {
            runs = a.starts_with("-O") || a.starts_with("--open-files-in-pager") || a == "--ext-diff" ||
                   a.starts_with("--config-env");
            writes_file = a == "--output" || a.starts_with("--output=");
        }
        if (writes_file) return std::string(kRedirect);
        if (runs) return in_arguments(written[i]);
    }
    // The second operand of uniq is its output file: `uniq -f 1 in` has one operand and passes,
    // `uniq in out` has two and is refused. The same holds for xxd below, with its own list of
    // options that take a value.
    if (program == "uniq") {
        constexpr std::string_view valued[] = {"-f", "-s", "-w"};
        return writes(operand_count(raw, valued) > 1);
    }
    if (program == "xxd") {
        constexpr std::string_view valued[] = {"-c", "-g", "-l", "-n", "-o", "-s", "-cols", "-len", "-seek", "-name"};
        return writes(operand_count(raw, valued) > 1);
    }
    if (program == "git") {
        std::vector<std::string> rest;
        for (const auto& a : raw) {
            if (!a.empty() && a[0] != '-') rest.push_back(ascii_lower(a));
        }
        // `delete` without dashes is not in kGitRefused, so the pair is looked for here. `rest`
        // has lost the original positions, hence the second search through `raw` for the word to
        // report.
        for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
            if (rest[i] == "reflog" && rest[i + 1] == "delete") {
                for (std::size_t j = 0; j < raw.size(); ++j) {
                    if (ascii_lower(raw[j]) == "delete") return in_arguments(written[j]);
                }
            }
        }
    }
    return std::nullopt;
}

// Moves `k` past leading assignments to the word that names the program, then judges that word,
// its subcommand, its arguments and finally its options. The first failing test supplies the
// reason.
std::optional<std::string> check_segment(std::string_view segment, ShellFamily family) {
    const auto tokens = tokens_of(segment, family);
    const bool posix_like = family != ShellFamily::PowerShell;
    std::size_t k = 0;
    while (k < tokens.size()) {
        std::string_view t = tokens[k];
        while (!t.empty() && t.front() == '(') t.remove_prefix(1);
        // A parenthesis standing alone names no program, so `( ls )` ends as not allowed, whereas
        // in `(ls)` program_name() finds `ls`.
        if (t.empty()) break;
        if (t.front() == '$') {
            // A POSIX word starting with "$" can expand to any program.
            if (posix_like) return not_allowed(tokens[k]);
            // For `$x = Get-Date` this skips the variable and the sign, so that Get-Date is judged
            // as the program.
            if (k + 1 < tokens.size() && tokens[k + 1] == "=") {
                k += 2;
                continue;
            }
            if (t.find('=') != std::string_view::npos) {
                ++k;
                continue;
            }
            return std::nullopt;
        }
        if (t.front() == '-') break;
        const auto eq = t.find('=');
        if (eq == std::string_view::npos || t.front() == '"') break;
        // `FOO=1 ls` goes on to judge `ls`, but `LD_PRELOAD=x ls` is refused here, whichever
        // program follows.
        if (posix_like && running_variable(t.substr(0, eq))) return in_arguments(tokens[k]);
        // A token with a path separator is taken as the program even if it holds `=`. So `A=/tmp
        // ls` is refused, with `tmp` as the name looked up.
        if (t.find_first_of("/\\") != std::string_view::npos) break;
        ++k;
    }
    // A segment made of assignments alone starts no program. Substitutions in their values were
    // already examined by check().
    if (k == tokens.size()) return std::nullopt;

    const std::string& first = tokens[k];
    // In PowerShell a quoted string on its own is a value that gets printed, not a command. The
    // length test keeps a single quote character from serving as both ends.
    if (!posix_like && tokens.size() - k == 1 && first.size() >= 2 && (first.front() == '"' || first.front() == '\'') &&
        first.back() == first.front()) {
        return std::nullopt;
    }
    // Named as the shell will look it up: rm\dir and "rm"dir run rmdir.
    const std::string word = unescaped(first, family);
    const std::string program = program_name(word);
    // Comes before the whitelist test so that a known modifying command gets the reason that
    // points to the main agent.
    if (in(kRefused, program)) return refused_program(posix_like ? std::string_view(word) : std::string_view(first));
    // A glob in the program's place runs whatever file matches it.
    if (!in(kAllowed, program) || (posix_like && program.find_first_of("*?[") != std::string::npos)) {
        return not_allowed(first);
    }
    // Every word judged as the program will get it: -de\lete and -e"x"ec are -delete and -exec.
    std::vector<std::string> lowered, raw, written;
    // Fills three parallel lists: `lowered` for the subcommand tables, `raw` for options where
    // case matters, and `written` for messages.
    for (std::size_t i = k + 1; i < tokens.size(); ++i) {
        raw.push_back(unescaped(tokens[i], family));
        lowered.push_back(ascii_lower(raw.back()));
        written.push_back(tokens[i]);
    }
    if (!subcommand_ok(program, lowered)) return bad_subcommand(segment);
    // Paths and quotes are removed first, so `which /usr/bin/curl` is refused for `curl`. A longer
    // phrase such as `"kill all"` is compared as a whole and does not match.
    for (const auto& arg : written) {
        if (in(kRefused, program_name(unescaped(arg, family)))) return in_arguments(arg);
    }
    return option_refusal(program, raw, written);
}

std::optional<std::string> check(std::string_view command, ShellFamily family, int depth) {
    const std::string_view cmd = utf8_util::trim(command);
    if (cmd.empty()) return std::string(kEmpty);
    // What the shell is handed ends at a NUL: it would run less than was checked.
    if (cmd.find('\0') != std::string_view::npos) return std::string("command contains a NUL byte");
    // Must scan the trimmed `cmd`, not `command`, because the steps below use the marks with
    // indexes into `cmd`.
    const auto at = scan(cmd, family);
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (at[i] != At::Plain || cmd[i] != '>') continue;
        // The one form of unquoted `>` let through stands directly between `2` and `&`, as in
        // `2>&1`. `2>/dev/null` is refused like any other file.
        const bool to_stdout = i > 0 && cmd[i - 1] == '2' && i + 1 < cmd.size() && cmd[i + 1] == '&';
        if (!to_stdout) return std::string(kRedirect);
    }
    // Works on the whole command, because segments_of() also cuts at separators inside a
    // substitution: `echo $(ls; pwd)` later yields the pieces `echo $(ls` and `pwd)`.
    if (auto refused = check_substitutions(cmd, at, family, depth)) return refused;
    for (const auto segment : segments_of(cmd, at, family)) {
        if (auto refused = check_segment(segment, family)) return refused;
    }
    return std::nullopt;
}

}  // namespace

// Accepts a full path, so `/usr/bin/fish` gives Fish. A name not listed here is treated as Posix.
ShellFamily family_of(std::string_view exe) {
    const std::string name = program_name(exe);
    if (name == "fish") return ShellFamily::Fish;
    if (name == "pwsh" || name == "powershell") return ShellFamily::PowerShell;
    return ShellFamily::Posix;
}

// The order of the steps matters: `(C:\bin\RM.exe)` loses its parentheses first, then the
// directory, then `.exe`, and ends as `rm`. The suffix is compared before lower-casing, so
// `CMD.EXE` becomes `cmd.exe`, a spelling kRefused lists.
std::string program_name(std::string_view token) {
    while (!token.empty() && (token.front() == '&' || token.front() == '(' || token.front() == '@')) token.remove_prefix(1);
    token = trim_quotes(token);
    if (const auto close = token.find(')'); close != std::string_view::npos) token = token.substr(0, close);
    if (const auto slash = token.find_last_of("/\\"); slash != std::string_view::npos) token = token.substr(slash + 1);
    if (token.ends_with(".exe")) token.remove_suffix(4);
    return utf8_util::to_lower(token);
}

// True just for a single version flag; subcommands themselves are looked up in the tables. The
// comparison respects case, so callers lower-case the arguments first.
bool subcommand_allowed(const std::vector<std::string>& args) {
    return args.size() == 1 && (args[0] == "-v" || args[0] == "--version");
}

std::optional<std::string> check_readonly(std::string_view command, ShellFamily family) {
    return check(command, family, 0);
}

}  // namespace velmora::shell_readonly
