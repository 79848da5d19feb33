/*
 * Looks for listed words in a command with one automaton pass and reports the earliest listed one
 * that stands at proper boundaries. match_danger brings the text into the words' form through
 * normalize, gets a Matcher from matcher_for and lets it walk its state table byte by byte,
 * checking candidates with bounded. matcher_for holds the shared mutable state, a cached matcher
 * behind a mutex, replaced when the user list differs from the last. contains_word applies the
 * same boundary rule to a single word with a plain search. Comparison is on bytes, so words and
 * text must be normalised alike.
 */
#include "ai/approval/danger_word.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <locale>
#include <memory>
#include <mutex>
#include <queue>

#include "core/utf8_util.hpp"

namespace velmora::danger_word {

namespace {

// A word's position is its index in the Matcher, and the lowest index wins, so the order decides
// which word is reported: "rm -rf x" gives "rm", not "rm -rf". Entries go into the automaton as
// they stand, unlike user words, so they must already be lowercase with single blanks, the form
// normalize gives the text.
constexpr std::string_view kBuiltin[] = {
    // removal and raw disk writes
    "rm", "rm -r", "rm -f", "rm -rf", "rm -fr", "mv", "shred", "mkfs", "mkswap", "wipefs", "fdisk", "parted",
    "chattr", "dd if=", "dd of=", "of=/dev/", "> /dev/sd", "> /dev/vd", "> /dev/nvme", "-delete", "xargs rm",
    "truncate -s", "unlink",
    // permissions and system policy
    "chmod -r", "chown -r", "chmod 777", "chmod 000", "takeown /f", "icacls /reset", "setfacl", "visudo",
    "sysctl -w", "setenforce", "usermod -g",
    // system files and keys
    "> /etc/", ">> /etc/", "tee /etc/", "> /boot/", ">> /boot/", "> /var/lib/", "> /usr/", "mv /etc", "rm /etc",
    "authorized_keys", "ssh-keygen -r", "> ~/.ssh",
    // power
    "shutdown", "reboot", "halt", "poweroff", "init 0", "init 6", "stop-computer", "restart-computer", "wall",
    // services and processes
    "systemctl stop", "systemctl restart", "systemctl disable", "systemctl mask", "systemctl reload",
    "stop-service", "set-service", "net stop", "kill -9", "kill", "killall", "pkill", "supervisorctl stop",
    "supervisorctl restart",
    // packages
    "apt remove", "apt purge", "apt upgrade", "apt-get remove", "apt-get purge", "yum remove", "yum update",
    "dnf remove", "rpm -e", "pip uninstall", "npm uninstall", "brew uninstall",
    // users and scheduled jobs
    "useradd", "userdel", "usermod", "groupdel", "groupadd", "chpasswd", "passwd -d", "net user", "crontab -r",
    "crontab -e", "at rm",
    // network
    "iptables -f", "iptables -x", "iptables -d", "nft flush", "firewall-cmd --remove", "firewall-cmd --reload",
    "ip link set", "ip route del", "ip addr del", "route del", "ifdown", "ifconfig down",
    "nmcli connection delete",
    // SQL databases
    "drop database", "drop table", "drop schema", "drop user", "drop index", "drop view", "drop tablespace",
    "drop partition", "drop column", "truncate table", "delete from", "insert into", "alter table",
    "alter system", "alter database", "create user", "grant all", "revoke", "set global", "flush privileges",
    "flush tables", "reset master", "reset slave", "stop slave", "start slave", "purge binary logs",
    "shutdown immediate", "vacuum full", "detach table", "dbcc", "sp_configure", "mysqladmin",
    "mysql_secure_installation", "dropdb", "dropuser", "pg_resetwal", "pg_ctl stop", "pg_ctl restart",
    // key-value, document and search stores
    "flushall", "flushdb", "config set", "config rewrite", "debug segfault", "shutdown nosave", "script flush",
    "slaveof", "replicaof", "cluster reset", "cluster forget", "keys *", "dropdatabase", "deletemany",
    "deleteone", "db.shutdownserver", "_delete_by_query", "_forcemerge", "_close",
    // storage volumes
    "rsync --delete", "lvremove", "vgremove", "pvremove", "lvreduce", "vgreduce", "mdadm --remove",
    "mdadm --zero-superblock", "zfs destroy", "zpool destroy", "zpool remove", "btrfs subvolume delete",
    "umount", "swapoff",
    // containers and clusters
    "docker rm", "docker rmi", "docker stop", "docker kill", "docker restart", "docker update", "docker run",
    "docker prune", "docker system prune", "docker volume rm", "docker network rm", "docker compose down",
    "docker-compose down", "podman rm", "crictl rm", "crictl rmi", "nerdctl rm", "kubectl delete",
    "kubectl drain", "kubectl cordon", "kubectl taint", "kubectl apply", "kubectl create", "kubectl edit",
    "kubectl patch", "kubectl replace", "kubectl scale", "kubectl rollout", "kubectl set", "helm delete",
    "helm uninstall", "helm rollback", "helm upgrade", "helm install",
    // cloud command lines
    "delete-", "terminate-", "deregister-", "detach-", "disassociate-", "revoke-", "reboot-", "aws s3 rb",
    "aws s3 rm", "s3 sync --delete", "put-object", "modify-",
    // middleware
    "nginx -s stop", "nginx -s reload", "nginx -s quit", "apachectl stop", "apachectl restart",
    "kafka-topics --delete", "kafka-configs --alter", "zkcli delete", "zkcli rmr", "deleteall",
    "rabbitmqctl stop", "rabbitmqctl purge_queue", "rabbitmqctl reset",
    // big-data platforms
    "hdfs dfs -rm", "hadoop fs -rm", "hdfs dfsadmin", "hdfs namenode -format", "hive -e drop", "msck repair",
    "spark-submit", "yarn application -kill",
    // virtual machines
    "virsh destroy", "virsh undefine", "virsh shutdown", "esxcli", "vim-cmd", "vmware-cmd", "xe vm-shutdown",
    "qm destroy",
    // version control
    "git push", "git reset --hard", "git clean", "git checkout --", "git branch -d", "git rebase",
    "git filter-branch",
    // Windows
    "del /f", "del /s", "del /q", "erase ", "rd /s", "rmdir /s", "diskpart", "bcdedit", "reg add", "reg delete",
    "cipher /w", "vssadmin", "wevtutil cl", "remove-item", "clear-content", "format-volume", "set-itemproperty",
    "new-itemproperty", "sc delete", "sc config",
    // network device consoles
    "undo", "write erase", "write memory", "erase flash", "erase startup-config", "delete flash",
    "format flash", "format c:", "reset saved-configuration", "factory-reset", "clear config",
    "clear configuration", "configure terminal", "config t", "system-view", "copy tftp", "copy ftp",
    "save force", "reload",
    // writing HTTP requests
    "-x delete", "-x put", "-x post", "-x patch", "--request delete", "--request put", "--request post", "-d @",
    "--data-binary",
    // shell execution
    "| sh", "|sh", "| bash", "|bash", "base64 -d", "eval", "exec", "history -c", "chroot", ":(){",
};
// Ties the table to the count stated in the header; adding or removing a word must change both.
static_assert(std::size(kBuiltin) == 316);

// Built once, on first use. The named locale may not be installed; its constructor then throws and
// the classic one takes its place.
const std::locale& utf8_locale() {
    static const std::locale loc = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (...) {
            return std::locale::classic();
        }
    }();
    return loc;
}

// "-" counts as a word character, so "rm" is not found in "rm-old"; "." does not, so it is found
// in "rm.txt". Beyond ASCII the locale decides.
bool is_word_char(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
               cp == '-';
    }
    return std::isalnum(static_cast<wchar_t>(cp), utf8_locale());
}

char32_t first_char(std::string_view s) { return utf8_util::decode_at(s, 0).cp; }

// Steps back over at most three continuation bytes (10xxxxxx) to the lead byte, a UTF-8 character
// being four bytes at most. The argument must not be empty, or the index wraps; callers pass a
// non-empty word or a text cut at start > 0.
char32_t last_char(std::string_view s) {
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return utf8_util::decode_at(s, i).cp;
}

// Whether the occurrence of `word` at [start, end) of `text` meets the boundary rules.
bool bounded(std::string_view text, std::size_t start, std::size_t end, bool first_word, bool last_word) {
    // An end of the word that is no word character asks nothing of its neighbour: "|sh" is
    // accepted in "x|sh" although the x touches it, but not in "x|shuf", where a u follows the h.
    if (first_word && start > 0 && is_word_char(last_char(text.substr(0, start)))) return false;
    if (last_word && end < text.size() && is_word_char(utf8_util::decode_at(text, end).cp)) return false;
    return true;
}

// Every word of a list found in one pass over the text (Aho-Corasick as a
// table over byte classes); a hit is the lowest word index with a bounded
// occurrence, as a walk of the list in order would find it.
class Matcher {
public:
    // Numbers the distinct bytes of the words from 1 up, so that a table row has one column per
    // class instead of 256. No word may be empty, as build reads first and last characters, and
    // classes_ must be final before build uses it as the row width.
    explicit Matcher(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto& c : class_of_) c = 0;
        for (const auto& w : words_)
            for (unsigned char b : w)
                if (!class_of_[b]) class_of_[b] = static_cast<std::uint8_t>(++classes_);
        ++classes_;  // class 0: bytes no word holds
        build();
    }

    // best starts at words_.size(), meaning no hit, and only falls. The walk goes on after a hit
    // because a word with a lower index may end further on: in "kill x; rm y" kill is found first,
    // then rm replaces it. Index 0 cannot be beaten and ends the loop.
    std::optional<std::size_t> find(std::string_view text) const {
        std::size_t best = words_.size();
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size() && best != 0; ++i) {
            // A byte of class 0 leads back to state 0 from any state, since no trie path contains
            // it.
            state = next_[state * classes_ + class_of_[static_cast<unsigned char>(text[i])]];
            for (std::uint32_t k = out_begin_[state]; k < out_begin_[state + 1]; ++k) {
                const std::uint32_t id = outs_[k];
                // A state's words ascend, so once one is not below best the rest are not either;
                // for the same reason the first bounded one settles this state.
                if (id >= best) break;
                const auto& w = words_[id];
                if (bounded(text, i + 1 - w.size(), i + 1, edges_[id] & 1, edges_[id] & 2)) {
                    best = id;
                    break;
                }
            }
        }
        if (best == words_.size()) return std::nullopt;
        return best;
    }

    const std::string& word(std::size_t id) const { return words_[id]; }

private:
    void build() {
        // The trie, children by class.
        std::vector<std::uint32_t> trie(classes_, 0);
        // Indexes of the words that end exactly at each state; a user word equal to a built-in one
        // leaves two here, and the lower one is reported.
        std::vector<std::vector<std::uint32_t>> own(1);
        auto add_state = [&] {
            trie.resize(trie.size() + classes_, 0);
            own.emplace_back();
            return static_cast<std::uint32_t>(own.size() - 1);
        };
        edges_.reserve(words_.size());
        for (std::uint32_t id = 0; id < words_.size(); ++id) {
            const auto& w = words_[id];
            // Worked out once, so that find need not decode a word's ends for each candidate.
            edges_.push_back(static_cast<std::uint8_t>((is_word_char(first_char(w)) ? 1 : 0) |
                                                       (is_word_char(last_char(w)) ? 2 : 0)));
            std::uint32_t s = 0;
            for (unsigned char b : w) {
                const std::size_t slot = s * classes_ + class_of_[b];
                // 0 can stand for "no child" because the root is never a child.
                if (!trie[slot]) {
                    // add_state resizes trie and may move its storage, so the new number is
                    // fetched before the slot is indexed.
                    const auto made = add_state();
                    trie[slot] = made;
                }
                s = trie[slot];
            }
            own[s].push_back(id);
        }
        // Failure links breadth first; the table takes the failure's move where the trie has none.
        const std::size_t states = own.size();
        std::vector<std::uint32_t> fail(states, 0);
        next_.assign(states * classes_, 0);
        std::vector<std::vector<std::uint32_t>> outs(states);
        std::queue<std::uint32_t> queue;
        // The root's children keep failure link 0, and its missing moves stay 0, so a byte that
        // starts no word remains at the root.
        for (std::size_t c = 0; c < classes_; ++c) {
            if (const auto child = trie[c]) {
                next_[c] = child;
                queue.push(child);
            }
        }
        std::vector<std::uint32_t> order;
        while (!queue.empty()) {
            const auto s = queue.front();
            queue.pop();
            order.push_back(s);
            for (std::size_t c = 0; c < classes_; ++c) {
                const auto child = trie[s * classes_ + c];
                if (child) {
                    // fail[s] is shallower than s, so breadth-first order has already completed
                    // its row. The entry read there is the longest proper suffix the trie knows:
                    // for the end of "xargs rm" it is the state of "rm".
                    fail[child] = next_[fail[s] * classes_ + c];
                    next_[s * classes_ + c] = child;
                    queue.push(child);
                } else {
                    // The borrowed move fills the gap, so find needs one lookup per byte and never
                    // follows failure links itself.
                    next_[s * classes_ + c] = next_[fail[s] * classes_ + c];
                }
            }
        }
        // Outputs: a state's own words and those of its failure chain, ascending.
        for (const auto s : order) {
            // In this order fail[s] has its full list before s copies it. The state of "xargs rm"
            // ends up with both that word and "rm", which sorts first by its lower index.
            outs[s] = own[s];
            outs[s].insert(outs[s].end(), outs[fail[s]].begin(), outs[fail[s]].end());
            std::sort(outs[s].begin(), outs[s].end());
        }
        // Flattens the lists into one array: the words of state s lie from out_begin_[s] up to
        // out_begin_[s + 1], hence one entry more than there are states.
        out_begin_.assign(states + 1, 0);
        for (std::size_t s = 0; s < states; ++s) {
            out_begin_[s] = static_cast<std::uint32_t>(outs_.size());
            outs_.insert(outs_.end(), outs[s].begin(), outs[s].end());
        }
        out_begin_[states] = static_cast<std::uint32_t>(outs_.size());
    }

    std::vector<std::string> words_;
    std::vector<std::uint8_t> edges_;  // bit 0: first character is a word character; bit 1: the last
    std::array<std::uint8_t, 256> class_of_{};
    std::size_t classes_ = 0;
    // One row per state: entry state * classes_ + class holds the next state.
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> out_begin_;
    std::vector<std::uint32_t> outs_;
};

// The matcher of the built-in words followed by one user list; the last
// list's matcher is kept, since the gate passes the same setting each time.
std::shared_ptr<const Matcher> matcher_for(const std::vector<std::string>& user_words) {
    struct Kept {
        std::mutex mutex;
        std::vector<std::string> user_words;
        std::shared_ptr<const Matcher> matcher;
    };
    static Kept kept;
    {
        std::lock_guard lock(kept.mutex);
        // The lists are compared as given, so a repeated setting is not normalised again. The
        // returned shared_ptr keeps the matcher alive for its user even after another list has
        // replaced it here.
        if (kept.matcher && kept.user_words == user_words) return kept.matcher;
    }
    std::vector<std::string> words(std::begin(kBuiltin), std::end(kBuiltin));
    // User words get the indexes after the table's, so a built-in hit beats them. Blank ones are
    // dropped because Matcher cannot take an empty word.
    for (const auto& u : user_words) {
        auto n = normalize(u);
        if (!n.empty()) words.push_back(std::move(n));
    }
    // Built with the mutex free, so that no other caller waits for it. Two threads may build at
    // once; each uses its own result and the later store stays.
    auto made = std::make_shared<const Matcher>(std::move(words));
    std::lock_guard lock(kept.mutex);
    kept.user_words = user_words;
    kept.matcher = made;
    return made;
}

}  // namespace

std::span<const std::string_view> builtin_words() { return kBuiltin; }

// Decodes whole characters so that the full-width separators, three bytes each, can be compared as
// code points. "Foo Bar,, baz" gives "foo bar" and "baz".
std::vector<std::string> split_words(std::string_view setting) {
    std::vector<std::string> out;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        auto piece = utf8_util::to_lower(utf8_util::trim(setting.substr(start, end - start)));
        if (!piece.empty()) out.push_back(std::move(piece));
    };
    for (std::size_t pos = 0; pos < setting.size();) {
        const auto step = utf8_util::decode_at(setting, pos);
        const char32_t cp = step.cp;
        if (cp == U'\n' || cp == U'\r' || cp == U',' || cp == U'\uFF0C' || cp == U';' || cp == U'\uFF1B') {
            flush(pos);
            start = pos + step.len;
        }
        pos += step.len;
    }
    // The last piece has no separator behind it to trigger the flush.
    flush(setting.size());
    return out;
}

// White space only sets a flag, and the blank is written when the next character arrives, which
// drops trailing blanks: "  RM \n -RF " becomes "rm -rf". A line break is thus a blank like any
// other, and a word can match across two lines.
std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        char32_t cp = c;
        if (c >= 0x80) {
            const auto step = utf8_util::decode_at(text, i);
            cp = step.cp;
            len = step.len;
        }
        if (utf8_util::is_white_space(cp)) {
            if (!out.empty()) space = true;
        } else {
            if (space) out += ' ';
            space = false;
            if (c < 0x80) {
                out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            } else {
                out += utf8_util::to_lower(text.substr(i, len));
            }
        }
        i += len;
    }
    return out;
}

// Normalises neither argument; the caller must bring both to the same case and spacing.
bool contains_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    const bool first_word = is_word_char(first_char(word));
    const bool last_word = is_word_char(last_char(word));
    // Resumes one byte after a rejected place, as a later one may be bounded: in "farm rm" the
    // "rm" at 2 touches the a, while the one at 5 passes.
    for (auto pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
        if (bounded(text, pos, pos + word.size(), first_word, last_word)) return true;
    }
    return false;
}

std::optional<std::string> match_danger(std::string_view text, const std::vector<std::string>& user_words) {
    const std::string n = normalize(text);
    // A blank text ends here, before a matcher is looked up or built.
    if (n.empty()) return std::nullopt;
    const auto matcher = matcher_for(user_words);
    const auto id = matcher->find(n);
    if (!id) return std::nullopt;
    return matcher->word(*id);
}

}  // namespace velmora::danger_word
