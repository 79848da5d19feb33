// Markdown texts of local documents: converted once per content, whatever the
// file's time stamps say, and reused until the content changes.
#include <spdlog/spdlog.h>

#include <chrono>

#include <fmt/format.h>

#include "ai/derived/derived_store.hpp"
#include "ai/shared/path_guard.hpp"
#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Carries the result of the first blocking step back to the coroutine: stamp and size are kept for
// the later save, and hit is filled only when a saved text was found for the stamp.
struct Probe {
    std::string stamp;
    std::uint64_t size = 0;
    std::optional<std::pair<Derived, std::string>> hit;
};

std::string shown(const fs::path& p) { return utf8_util::to_lossy(p.native()); }

}  // namespace

// Two blocking steps frame the conversion: the first reads, hashes and looks up, the second saves,
// so neither holds up the coroutine's thread. The key comes from path even when read_from supplies
// the bytes.
DerivedStore::Task<std::pair<Derived, std::string>> DerivedStore::ensure_file_document_with(
    fs::path path, DerivedKind kind, bool refresh, Convert convert, std::optional<fs::path> read_from) const {
    const std::string key = file_key(path);
    const std::string variant = variant_of(std::nullopt);
    // The stamp comes from the content, so the file is read in full every time.
    auto probe_step = [&]() {
        std::string error;
        auto bytes = GuardedFile::read_all(read_from.value_or(path), error);
        if (!bytes) throw Error(fmt::format("read {}: {}", shown(path), error));
        // Sixteen hex digits of the content hash serve as the stamp, so a file that was touched
        // but not changed can still hit.
        Probe p{hex_digest(*bytes, 16), bytes->size(), std::nullopt};
        if (auto found = lookup(key, variant, p.stamp, refresh)) {
            auto text = read_content(*found);
            p.hit.emplace(std::move(*found), std::move(text));
        }
        return p;
    };
    // The step captures by reference, which holds because the locals it names live in the
    // coroutine frame until this await ends.
    Probe probe = co_await runtime::blocking(probe_step);
    if (probe.hit) {
        spdlog::info("[ai] 命中文档缓存 kind={} path={} derived={} lines={}", derived_kind_name(kind), shown(path),
                     shown(probe.hit->first.md_path), probe.hit->first.meta.lines);
        co_return std::move(*probe.hit);
    }
    auto started = std::chrono::steady_clock::now();
    std::string text = co_await convert();
    DerivedInput input;
    input.kind = kind;
    input.source = shown(path);
    input.source_hash = probe.stamp;
    input.source_size = probe.size;
    // Copied, because the input is moved into the save while the text itself is still returned to
    // the caller.
    input.content = text;
    auto save_step = [&]() { return save(key, variant, std::move(input)); };
    Derived saved = co_await runtime::blocking(save_step);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::info("[ai] 文档全文已落盘 kind={} path={} derived={} lines={} 耗时={}ms", derived_kind_name(kind),
                 shown(path), shown(saved.md_path), saved.meta.lines, ms);
    co_return std::make_pair(std::move(saved), std::move(text));
}

DerivedStore::Task<std::pair<Derived, std::string>> DerivedStore::ensure_file_document(
    fs::path path, DerivedKind kind, bool refresh, ConvertBlocking convert, std::optional<fs::path> read_from) const {
    // The closure owns the blocking converter, and ensure_file_document_with keeps the closure in
    // its own frame while it awaits, so the captured converter outlives its run on the pool.
    Convert on_pool = [convert = std::move(convert)]() -> Task<std::string> {
        co_return co_await runtime::blocking(convert);
    };
    co_return co_await ensure_file_document_with(std::move(path), kind, refresh, std::move(on_pool), std::move(read_from));
}

}  // namespace velmora
