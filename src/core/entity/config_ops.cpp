#include "core/entity/config_ops.hpp"

#include <array>

#include "core/entity/json_form.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"

namespace velmora::entity::config {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Pieces of `text` between separators, empty pieces dropped.
template <class IsSeparator>
std::vector<std::string> split(std::string_view text, IsSeparator is_sep) {
    std::vector<std::string> out;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        auto step = utf8_util::decode_at(text, pos);
        if (step.valid && is_sep(step.cp)) {
            if (pos > start) out.emplace_back(text.substr(start, pos - start));
            start = pos + step.len;
        }
        pos += step.len;
    }
    if (pos > start) out.emplace_back(text.substr(start, pos - start));
    return out;
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
    if (!v || is_blank(*v)) return std::nullopt;
    return v;
}

}  // namespace

const std::string_view kDefaultConfirmPrefixTools =
    "git docker docker-compose kubectl helm systemctl journalctl npm yarn pnpm cargo apt apt-get yum dnf pip "
    "pip3 brew terraform gcloud aws az podman nmcli";
const std::string_view kDefaultConfirmPrefixSkipTokens = "sudo nohup time env exec";
// Public technical reference sites: code hosting, Q&A, web platform, languages
// and registries, vendor and tool documentation, manuals, encyclopedia, server
// and database projects, distributions and the kernel, network vendors.
const std::string_view kDefaultWebFetchTrustedHosts =
    "github.com gitlab.com raw.githubusercontent.com "
    "stackoverflow.com "
    "developer.mozilla.org "
    "docs.python.org pypi.org www.npmjs.com nodejs.org go.dev pkg.go.dev doc.rust-lang.org crates.io www.php.net "
    "learn.microsoft.com docs.aws.amazon.com cloud.google.com developer.hashicorp.com access.redhat.com "
    "docs.ansible.com "
    "docs.docker.com kubernetes.io "
    "man7.org "
    "en.wikipedia.org "
    "nginx.org httpd.apache.org www.postgresql.org dev.mysql.com redis.io "
    "wiki.archlinux.org www.debian.org ubuntu.com www.kernel.org "
    "www.cisco.com www.juniper.net support.huawei.com www.h3c.com";

SystemLanguage language_from_locale(std::string_view locale) {
    std::string_view t = utf8_util::trim(locale);
    t = t.substr(0, t.find_first_of(".@"));
    std::string s = ascii_lower(t);
    for (auto& c : s)
        if (c == '_') c = '-';
    if (starts_with(s, "zh-hant")) return SystemLanguage::ZhHant;
    for (std::string_view p : {"zh-tw", "zh-hk", "zh-mo"})
        if (starts_with(s, p)) return SystemLanguage::ZhHant;
    if (starts_with(s, "zh")) return SystemLanguage::ZhHans;
    const std::string_view primary = std::string_view(s).substr(0, s.find('-'));
    static constexpr std::pair<std::string_view, SystemLanguage> kPrimary[] = {
        {"ja", SystemLanguage::Ja}, {"ko", SystemLanguage::Ko}, {"de", SystemLanguage::De},
        {"fr", SystemLanguage::Fr}, {"es", SystemLanguage::Es}, {"it", SystemLanguage::It},
        {"pt", SystemLanguage::Pt}, {"nl", SystemLanguage::Nl}, {"hi", SystemLanguage::Hi},
    };
    for (const auto& [code, lang] : kPrimary)
        if (primary == code) return lang;
    return SystemLanguage::En;
}

SystemLanguage language_from_code(std::int16_t code) {
    if (code < 0 || code > static_cast<std::int16_t>(SystemLanguage::Hi)) return SystemLanguage::En;
    return static_cast<SystemLanguage>(code);
}

std::string_view native_name(SystemLanguage lang) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "简体中文", "English", "日本語", "한국어", "Deutsch", "Français",
        "Español", "Italiano", "Português", "Nederlands", "繁體中文", "हिंदी",
    };
    return kNames[static_cast<std::size_t>(lang)];
}

bool is_blank(std::string_view text) { return utf8_util::trim(text).empty(); }

std::optional<std::string> trim_option(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view t = utf8_util::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::string> split_config_list(const std::optional<std::string>& value, std::string_view fallback) {
    std::string_view source = fallback;
    if (value && !is_blank(*value)) source = utf8_util::trim(*value);
    auto items = split(source, [](char32_t cp) { return cp == ',' || cp == ';' || utf8_util::is_white_space(cp); });
    for (auto& item : items) item = ascii_lower(item);
    return items;
}

std::vector<std::string> split_index_dirs(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value) return out;
    std::string_view text = *value;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        line = utf8_util::trim(line);  // also takes the carriage return of a CRLF ending
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

std::optional<std::string> join_index_dirs(const std::vector<std::string>& dirs) {
    if (dirs.empty()) return std::nullopt;
    std::string text;
    for (const auto& dir : dirs) {
        if (dir.find('\n') != std::string::npos) throw Error("index directory contains a line feed: " + dir);
        if (&dir != &dirs.front()) text += '\n';
        text += dir;
    }
    return text;
}

Model initial(std::optional<std::string> local_shell_id) {
    Model m;  // the use-cloud flags and open_here_enabled start true
    m.id = std::string(kRowId);
    m.suggest_count = 3;
    m.suggest_enabled = true;
    m.system_language = static_cast<std::int16_t>(SystemLanguage::En);
    m.local_shell_id = std::move(local_shell_id);
    return m;
}

bool apply_start_defaults(Model& row, std::optional<std::string> default_shell_id, bool shell_present) {
    bool changed = false;
    if (!shell_present) {
        if (default_shell_id) {
            row.local_shell_id = std::move(default_shell_id);
            changed = true;
        }
        if (!row.suggest_enabled) {
            row.suggest_enabled = true;
            changed = true;
        }
    }
    if (row.suggest_count < 1 || row.suggest_count > 10) {
        row.suggest_count = 3;
        changed = true;
    }
    std::optional<std::string> fallback;
    if (auto a = non_blank(row.assist_ai_provide_id)) fallback = std::string(utf8_util::trim(*a));
    else if (auto s = non_blank(row.suggest_ai_provide_id)) fallback = std::string(utf8_util::trim(*s));
    if (!fallback) return changed;
    for (auto* target : {&row.job_alert_ai_provide_id, &row.job_discover_ai_provide_id}) {
        if (!non_blank(*target)) {
            *target = fallback;
            changed = true;
        }
    }
    return changed;
}

namespace {
std::optional<std::string> pick(bool use_cloud, const std::optional<std::string>& cloud,
                                const std::optional<std::string>& local) {
    return non_blank(use_cloud ? cloud : local);
}
}  // namespace

std::optional<std::string> resolve_assist_provide_id(const Model& row) {
    return pick(row.assist_use_cloud, row.assist_ai_provide_id, row.assist_local_ai_provide_id);
}
std::optional<std::string> resolve_vision_provide_id(const Model& row) {
    return pick(row.vision_use_cloud, row.vision_ai_provide_id, row.vision_local_ai_provide_id);
}
std::optional<std::string> resolve_embedding_provide_id(const Model& row) {
    return pick(row.embedding_use_cloud, row.embedding_ai_provide_id, row.embedding_local_ai_provide_id);
}
std::optional<std::string> resolve_image_gen_provide_id(const Model& row) {
    return pick(row.image_gen_use_cloud, row.image_gen_ai_provide_id, row.image_gen_local_ai_provide_id);
}

std::optional<std::int32_t> resolve_embedding_dim(const Model& row) {
    const auto& dim = row.embedding_use_cloud ? row.embedding_dim : row.embedding_local_dim;
    if (dim && *dim > 0) return dim;
    return std::nullopt;
}

std::int16_t resolve_shell_cpu_percent(const Model& row) {
    const std::int16_t v = row.shell_cpu_percent;
    if (v <= 0) return 80;
    if (v <= 10) return 10;
    return v >= 100 ? std::int16_t(100) : v;
}

std::vector<std::string> resolve_confirm_prefix_tools(const Model& row) {
    return split_config_list(row.confirm_prefix_tools, kDefaultConfirmPrefixTools);
}
std::vector<std::string> resolve_confirm_prefix_skip_tokens(const Model& row) {
    return split_config_list(row.confirm_prefix_skip_tokens, kDefaultConfirmPrefixSkipTokens);
}
std::vector<std::string> resolve_web_fetch_trusted_hosts(const Model& row) {
    return split_config_list(row.web_fetch_trusted_hosts, kDefaultWebFetchTrustedHosts);
}

// JSON form ------------------------------------------------------------------

namespace {

// Passes every token on, except that a string under "redis_password" becomes
// the mask: the password never leaves in an answer.
class MaskingWriter final : public json::Writer {
public:
    explicit MaskingWriter(json::Writer& out) : out_(out) {}
    void null() override { next().null(); }
    void boolean(bool v) override { next().boolean(v); }
    void int64(std::int64_t v) override { next().int64(v); }
    void uint64(std::uint64_t v) override { next().uint64(v); }
    void float64(double v) override { next().float64(v); }
    void float32(float v) override { next().float32(v); }
    void string(std::string_view v) override {
        const bool mask = std::exchange(password_, false);
        out_.string(mask ? kPasswordMask : v);
    }
    void begin_object() override { next().begin_object(); }
    void key(std::string_view k) override {
        out_.key(k);
        password_ = k == "redis_password";
    }
    void end_object() override { next().end_object(); }
    void begin_array() override { next().begin_array(); }
    void end_array() override { next().end_array(); }
    void value(const json::Value& v) override { next().value(v); }

private:
    json::Writer& next() {
        password_ = false;
        return out_;
    }
    json::Writer& out_;
    bool password_ = false;
};

}  // namespace

void json_write(json::Writer& w, const Model& row) {
    if (dynamic_cast<json::TreeWriter*>(&w)) {
        json::RecordCodec<Model>::write(w, row);
        return;
    }
    MaskingWriter masked(w);
    json::RecordCodec<Model>::write(masked, row);
}

}  // namespace velmora::entity::config
