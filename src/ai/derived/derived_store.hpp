// Texts the assistant derived from documents, web pages and images, kept as
// Markdown files with a JSON description beside them under {data}/derived,
// one directory per source and one file pair per variant, and the per-chat
// lists of the materials read. Every path is computed afresh from the
// environment; the only state is the per-chat lock of the material lists.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"

namespace velmora {

enum class DerivedKind : std::uint8_t { Image = 0, Pdf = 1, Docx = 2, Xlsx = 3, Web = 4 };

// "Image", "Pdf", ...: the JSON form and the form of log lines.
std::string_view derived_kind_name(DerivedKind kind);
// What the model is shown: "图片识别", "PDF 文本", ...
std::string_view derived_kind_label(DerivedKind kind);
std::optional<DerivedKind> derived_kind_from_name(std::string_view name);

struct DerivedMeta {
    static constexpr std::uint32_t kVersion = 2;

    std::string gist;
    std::uint32_t version = kVersion;
    std::uint64_t lines = 0;
    std::uint64_t tokens = 0;
    std::string source;
    std::int64_t created_ms = 0;
    DerivedKind kind = DerivedKind::Image;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::string> model;
    std::optional<std::uint64_t> source_size;
    std::optional<std::string> question;
    std::optional<std::string> source_hash;

    // The twelve keys in order, absent values as null, indented by 2.
    std::string to_json_text() const;
    // None for a missing required key, a wrong type or an unknown kind.
    static std::optional<DerivedMeta> parse(std::string_view text);
    friend bool operator==(const DerivedMeta&, const DerivedMeta&) = default;
};

struct Derived {
    DerivedMeta meta;
    std::filesystem::path doc_dir;
    std::filesystem::path md_path;
    bool from_cache = false;

    // The lines the tools put above a derived text for the model.
    std::string header(const std::filesystem::path& root) const;
};

// One entry of a chat's material list.
struct Material {
    std::uint64_t lines = 0;
    std::string gist;
    std::string source;
    std::int64_t created_ms = 0;
    DerivedKind kind = DerivedKind::Image;
    std::string derived_path;
    std::optional<std::string> question;
    friend bool operator==(const Material&, const Material&) = default;
};

// What `save` is given besides the key and the variant.
struct DerivedInput {
    DerivedKind kind = DerivedKind::Image;
    std::string source;
    std::optional<std::string> source_hash;
    std::optional<std::uint64_t> source_size;
    std::optional<std::string> question;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::string> model;
    std::string content;
};

// The first `n` of the 64 lower-case hexadecimal digits of the bytes' SHA-256.
std::string hex_digest(std::string_view bytes, std::size_t n);
// The first meaningful line (no heading, comment or page marker), cut to 80 characters.
std::string gist_of(std::string_view text);
// Lines of a text; a final newline starts no further line.
std::uint64_t line_count(std::string_view text);

class DerivedStore : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using Clock = std::function<std::int64_t()>;  // epoch milliseconds
    // Yields the Markdown text; what it throws is the conversion's error.
    using Convert = std::function<Task<std::string>()>;
    using ConvertBlocking = std::function<std::string()>;

    static constexpr std::size_t kMaxMaterials = 40;

    explicit DerivedStore(Clock now_ms = {});
    std::string_view name() const override { return "DerivedStore"; }

    // {data}/derived; throws "VELMORA_DATA_DIR not set" without the variable.
    static std::filesystem::path root();
    static std::filesystem::path dir_for(std::string_view key);
    static std::string file_key(const std::filesystem::path& path);
    static std::string web_key(std::string_view url, bool raw);
    static std::string variant_of(const std::optional<std::string>& question);

    // Writes "{variant}.md", then "{variant}.meta.json"; each replaces the old
    // file by a rename, so a reader never sees half of one.
    Derived save(std::string_view key, std::string_view variant, DerivedInput input) const;
    // A saved variant that is still fresh and, with a stamp, of that source; never with refresh.
    std::optional<Derived> lookup(std::string_view key, std::string_view variant,
                                  const std::optional<std::string>& source_hash, bool refresh) const;
    static std::optional<DerivedMeta> read_meta(const std::filesystem::path& doc_dir, std::string_view variant);
    // Every usable variant of the key (expired ones too), oldest first.
    std::vector<Derived> list_variants(std::string_view key, const std::optional<std::string>& source_hash) const;
    static std::string read_content(const Derived& derived);

    // ---- material lists of chats

    // {root}/_materials/{chat id}.json; a chat id that is no plain file name is refused.
    static std::filesystem::path materials_file(std::string_view chat_id);
    // Empty when the list is missing, unreadable or damaged.
    std::vector<Material> materials(std::string_view chat_id) const;
    // Adds (or moves to the end) the entry of `derived`; failures are logged only.
    Task<void> record_material(std::string chat_id, Derived derived) const;
    // The list as the block the model reads each call; none for no entries.
    std::optional<std::string> render_materials(std::string_view chat_id) const;

    // ---- documents of local files

    // The saved text of the file's current content, or a new conversion of it.
    // The content is read from `read_from` when given (the file already opened
    // and judged, as GuardedFile::proc_path names it), else from `path`, and
    // through the read guard.
    Task<std::pair<Derived, std::string>> ensure_file_document_with(
        std::filesystem::path path, DerivedKind kind, bool refresh, Convert convert,
        std::optional<std::filesystem::path> read_from = std::nullopt) const;
    // The same with a conversion that blocks; it runs on the blocking pool.
    Task<std::pair<Derived, std::string>> ensure_file_document(
        std::filesystem::path path, DerivedKind kind, bool refresh, ConvertBlocking convert,
        std::optional<std::filesystem::path> read_from = std::nullopt) const;

private:
    std::int64_t now() const;

    Clock now_ms_;
    KeyedLocks material_locks_;
};

}  // namespace velmora
