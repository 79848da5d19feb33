/*
 * Keeps the text of finished parts on disk, bound to one source by a manifest. open only fills in
 * the fields; save creates the folder and manifest when needed and then writes a part; load
 * returns the parts if the manifest matches and otherwise deletes the folder. save does not
 * compare an existing manifest, so load has to run first when the source or part count may have
 * changed.
 */
#include "ai/tools/images/image/part_store.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "manifest.json";

// The whole file, or nothing when it cannot be opened or read through (a
// folder of that name included).
std::optional<std::string> read_text(const fs::path& p) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(p.c_str(), "rb"), &std::fclose);
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.append(buf, n);
        // A short read means end of file or an error; ferror below tells them apart.
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) return std::nullopt;
    return out;
}

bool write_text(const fs::path& p, const std::string& text, std::error_code& ec) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) {
        ec = std::error_code(errno ? errno : EIO, std::generic_category());
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails only then is still caught by the check
    // below.
    out.close();
    if (!out) {
        ec = std::error_code(errno ? errno : EIO, std::generic_category());
        return false;
    }
    return true;
}

}  // namespace

PartStore PartStore::open(fs::path base, const std::string& name, std::string source_hash, std::size_t total) {
    PartStore s;
    s.dir_ = std::move(base) / "parts" / name;
    s.source_hash_ = std::move(source_hash);
    s.total_ = total;
    return s;
}

// Padded to four digits: index 7 gives "0007.txt".
fs::path PartStore::part_path(std::size_t index) const { return dir_ / fmt::format("{:04}.txt", index); }

std::vector<std::optional<std::string>> PartStore::load() const {
    std::vector<std::optional<std::string>> out(total_);
    const auto manifest = read_text(dir_ / kManifest);
    if (!manifest) return out;
    // With exceptions off, malformed text gives a discarded value, which fails the is_object test
    // and counts as a mismatch.
    const auto j = nlohmann::json::parse(*manifest, nullptr, false);
    const bool shaped = j.is_object() && j.size() == 2 && j.contains("source_hash") && j["source_hash"].is_string() &&
                        j.contains("total") && j["total"].is_number_unsigned();
    if (!shaped || j["source_hash"].get<std::string>() != source_hash_ || j["total"].get<std::uint64_t>() != total_) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        return out;
    }
    for (std::size_t i = 0; i < total_; ++i) out[i] = read_text(part_path(i));
    return out;
}

std::optional<std::string> PartStore::save(std::size_t index, const std::string& text) const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return fmt::format("create {}: {}", dir_.string(), ec.message());
    const fs::path manifest = dir_ / kManifest;
    // The manifest goes first because load ignores parts that have none beside them.
    if (!fs::is_regular_file(manifest, ec)) {
        nlohmann::ordered_json m;
        m["source_hash"] = source_hash_;
        m["total"] = total_;
        ec.clear();
        if (!write_text(manifest, m.dump(), ec)) return fmt::format("write {}: {}", manifest.string(), ec.message());
    }
    const fs::path final_path = part_path(index);
    fs::path tmp = final_path;
    // The temporary file sits in the same folder, so the rename stays within it and load, which
    // reads only the ".txt" names, does not pick up a half-written part.
    tmp.replace_extension("tmp");
    ec.clear();
    if (!write_text(tmp, text, ec)) return fmt::format("write {}: {}", tmp.string(), ec.message());
    fs::rename(tmp, final_path, ec);
    if (ec) return fmt::format("rename {}: {}", final_path.string(), ec.message());
    return std::nullopt;
}

}  // namespace velmora
