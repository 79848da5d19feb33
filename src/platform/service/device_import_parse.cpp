// The pure parts of the device import: source parsers and endpoint keys.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device_import.hpp"

namespace velmora {

namespace {

// Lines split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (last && line.empty()) break;
        lines.push_back(line);
        if (last) break;
        start = end + 1;
    }
    return lines;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// Offset and length of the first Unicode white-space character, or npos.
std::pair<std::size_t, std::size_t> first_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = utf8_util::decode_at(text, i);
        if (step.valid && utf8_util::is_white_space(step.cp)) return {i, step.len};
        i += step.len;
    }
    return {std::string_view::npos, 0};
}

// A port as a decimal u16 with at most one leading '+'; none otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string_view strip_quotes(std::string_view v) {
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    return v;
}

// The host of a ProxyJump hop ("user@host:port").
std::optional<std::string> first_hop_host(std::string_view hop) {
    if (auto at = hop.rfind('@'); at != std::string_view::npos) hop = hop.substr(at + 1);
    hop = utf8_util::trim(hop.substr(0, hop.find(':')));
    if (hop.empty()) return std::nullopt;
    return std::string(hop);
}

// White-space separated words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        auto [ws, len] = first_white_space(text);
        auto word = text.substr(0, ws);
        if (!word.empty()) words.push_back(word);
        if (ws == std::string_view::npos) break;
        text.remove_prefix(ws + len);
    }
    return words;
}

// `*` any run of characters, `?` one character; case counts, as for ssh.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A Host line applies when one of its patterns matches and no negated one does.
bool host_matches(const std::vector<std::string_view>& patterns, std::string_view alias) {
    bool matched = false;
    for (auto pattern : patterns) {
        const bool negated = pattern.starts_with('!');
        if (negated) pattern.remove_prefix(1);
        if (!glob_match(pattern, alias)) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// %h is the alias and %% a percent sign; other sequences stay as written.
std::string expand_host_name(std::string_view value, std::string_view alias) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && (value[i + 1] == 'h' || value[i + 1] == '%')) {
            if (value[++i] == 'h') {
                out += alias;
            } else {
                out += '%';
            }
            continue;
        }
        out += value[i];
    }
    return out;
}

// One Host (or Match) block's first value of each keyword read.
struct ConfigBlock {
    std::vector<std::string_view> patterns;
    bool skipped = false;
    std::optional<std::string_view> host_name, user;
    std::optional<std::uint16_t> port;
    std::optional<std::optional<std::string>> jump;  // engaged and empty for "none"
};

// The item of `alias`: for each keyword the first value of the blocks that apply.
DeviceImportItem resolve_alias(const std::vector<ConfigBlock>& blocks, std::string_view alias) {
    std::optional<std::string_view> host_name, user;
    std::optional<std::uint16_t> port;
    std::optional<std::optional<std::string>> jump;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        if (b.skipped || (i > 0 && !host_matches(b.patterns, alias))) continue;
        if (!host_name) host_name = b.host_name;
        if (!user) user = b.user;
        if (!port) port = b.port;
        if (!jump) jump = b.jump;
    }
    DeviceImportItem item;
    item.name = std::string(alias);
    item.host = host_name ? expand_host_name(*host_name, alias) : std::string(alias);
    item.port = port.value_or(22);
    if (user) item.username = std::string(*user);
    if (jump) item.jump_name = *jump;
    return item;
}

}  // namespace

std::string DeviceImportService::read_local_ssh_config() {
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    if (!home) throw Error("environment variable not found");
    const auto path = std::filesystem::path(home) / ".ssh" / "config";
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) throw Error(path.string() + " not found on this machine");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("failed to read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("failed to read " + path.string());
    return text.str();
}

std::vector<DeviceImportItem> DeviceImportService::parse_ssh_config(std::string_view text) {
    // Blocks in file order; the first holds the lines before any Host line.
    std::vector<ConfigBlock> blocks(1);
    for (auto raw : split_lines(text)) {
        auto line = utf8_util::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        std::string_view key, value;
        if (auto eq = line.find('='); eq != std::string_view::npos) {
            key = line.substr(0, eq);
            value = line.substr(eq + 1);
        } else {
            auto [ws, len] = first_white_space(line);
            if (ws == std::string_view::npos) continue;
            key = line.substr(0, ws);
            value = line.substr(ws + len);
        }
        key = utf8_util::trim(key);
        value = strip_quotes(utf8_util::trim(value));
        if (value.empty()) continue;

        if (iequals_ascii(key, "host")) {
            blocks.emplace_back().patterns = split_words(value);
            continue;
        }
        if (iequals_ascii(key, "match")) {
            // Its conditions are not evaluated here, so it lends nothing.
            blocks.emplace_back().skipped = true;
            continue;
        }
        auto& b = blocks.back();
        if (iequals_ascii(key, "hostname")) {
            if (!b.host_name) b.host_name = value;
        } else if (iequals_ascii(key, "user")) {
            if (!b.user) b.user = value;
        } else if (iequals_ascii(key, "port")) {
            if (!b.port) b.port = parse_port(value);
        } else if (iequals_ascii(key, "proxyjump")) {
            if (b.jump) continue;
            auto hop = utf8_util::trim(value.substr(0, value.find(',')));
            if (iequals_ascii(hop, "none")) {
                b.jump.emplace();  // "none" is a value too: later blocks lend no jump
            } else if (auto host = first_hop_host(hop)) {
                b.jump = std::move(host);
            }
        }
    }

    std::vector<DeviceImportItem> items;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        for (auto alias : blocks[i].patterns) {
            if (alias.find_first_of("*?!") != std::string_view::npos) continue;
            items.push_back(resolve_alias(blocks, alias));
        }
    }
    return items;
}

std::vector<std::string> DeviceImportService::split_csv_row(std::string_view line) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                cell += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                cell += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.push_back(std::move(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    cells.push_back(std::move(cell));
    return cells;
}

std::vector<DeviceImportItem> DeviceImportService::parse_termius_csv(std::string_view text) {
    std::vector<DeviceImportItem> items;
    auto lines = split_lines(text);
    std::size_t header_at = 0;
    while (header_at < lines.size() && utf8_util::trim(lines[header_at]).empty()) ++header_at;
    if (header_at == lines.size()) return items;

    std::string_view header = lines[header_at];
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (header.starts_with(kBom)) header.remove_prefix(kBom.size());
    std::vector<std::string> names;
    for (const auto& cell : split_csv_row(header)) names.push_back(utf8_util::to_lower(utf8_util::trim(cell)));
    auto column = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return std::nullopt;
    };
    const auto host_col = column("hostname/ip");
    if (!host_col) return items;
    const auto port_col = column("port"), label_col = column("label"), user_col = column("username"),
               protocol_col = column("protocol");

    for (std::size_t l = header_at + 1; l < lines.size(); ++l) {
        if (utf8_util::trim(lines[l]).empty()) continue;
        const auto cells = split_csv_row(lines[l]);
        // A short row (missing columns) has no such cell.
        auto cell = [&](std::optional<std::size_t> col) -> std::optional<std::string_view> {
            if (!col || *col >= cells.size()) return std::nullopt;
            return utf8_util::trim(cells[*col]);
        };
        auto host = cell(host_col);
        if (!host || host->empty()) continue;
        if (auto protocol = cell(protocol_col); protocol && !protocol->empty() && !iequals_ascii(*protocol, "ssh"))
            continue;
        DeviceImportItem item;
        item.host = std::string(*host);
        item.port = 22;
        if (auto port = cell(port_col)) {
            if (auto parsed = parse_port(*port)) item.port = *parsed;
        }
        auto label = cell(label_col);
        item.name = label && !label->empty() ? std::string(*label) : item.host;
        if (auto user = cell(user_col); user && !user->empty()) item.username = std::string(*user);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<DeviceImportItem> DeviceImportService::read_putty_sessions() {
    throw Error("PuTTY import is only supported on Windows");
}

std::vector<DeviceImportItem> DeviceImportService::read_xshell_sessions() {
    throw Error("Xshell import is only supported on Windows");
}

std::string DeviceImportService::endpoint_key(std::string_view host, std::uint16_t port) {
    return utf8_util::to_lower(utf8_util::trim(host)) + ":" + std::to_string(port);
}

}  // namespace velmora
