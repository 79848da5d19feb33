// The files of a semantic code index and the search over them: chunking of
// source files (file summaries, definition chunks, line windows), the index
// files, vectors quantised to signed bytes, the vector cache keyed by chunk
// hash, and the filtered vector search. Blocking, stateless, no locks: the
// builder serialises writers of one index folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/code_index/walker.hpp"

namespace velmora::code_index::semantic {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxChunkChars = 1200;
inline constexpr std::size_t kPreviewChars = 160;
inline constexpr std::uint64_t kSummaryLines = 10;
inline constexpr std::uint64_t kDataSummaryLines = 30;
inline constexpr std::uint64_t kWindowLines = 40;
inline constexpr std::size_t kHashLen = 16;

struct ChunkRow {
    std::string hash;
    std::string path;
    std::string symbol;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::string preview;
    friend bool operator==(const ChunkRow&, const ChunkRow&) = default;
};

struct ChunkInput {
    ChunkRow row;
    std::string text;
};

struct IndexMeta {
    std::uint32_t version = 1;
    std::string root;
    std::string provide_id;
    std::uint64_t dim = 0;
    std::uint64_t summary_lines = kSummaryLines;
    std::int64_t built_at = 0;
    std::uint64_t chunk_count = 0;
};

struct FileStamp {
    std::int64_t mtime_ms = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

using Manifest = std::map<std::string, FileStamp>;
using Quantized = std::vector<std::int8_t>;

fs::path index_dir(const fs::path& data_dir, const fs::path& root);
std::string relative_of(const fs::path& root, const fs::path& file);
Manifest current_manifest(const fs::path& root, const std::vector<fs::path>& files);
// The manifest from stamps the walk already read.
Manifest manifest_of(const fs::path& root, const std::vector<walker::WalkedFile>& files);

std::vector<ChunkInput> build_chunks(const fs::path& root, const std::vector<fs::path>& files);
void build_file_chunks(const fs::path& root, const fs::path& file, std::vector<ChunkInput>& out);
ChunkInput summary_chunk(std::string_view rel, const std::vector<std::string_view>& lines, std::uint64_t count,
                         std::uint64_t max_lines);
ChunkInput row_of(std::string rel, std::string symbol, std::uint64_t start, std::uint64_t end, std::string text);
std::string clamp_chars(std::string text);

IndexMeta build_meta(const fs::path& root, std::string provide_id, std::uint64_t dim, std::uint64_t chunk_count,
                     std::int64_t built_at);
void save_index(const fs::path& dir, const IndexMeta& meta, const Manifest& manifest, const std::vector<ChunkRow>& rows,
                const std::vector<std::int8_t>& vectors);
std::optional<IndexMeta> load_meta(const fs::path& dir);
std::optional<Manifest> load_manifest(const fs::path& dir);
std::vector<ChunkRow> load_rows(const fs::path& dir);
std::vector<std::int8_t> load_vectors(const fs::path& dir, std::size_t rows, std::size_t dim);

// The line of chunks.jsonl for a row (without its "\n"), and back.
std::string encode_row(const ChunkRow& row);
ChunkRow decode_row(std::string_view line);

Quantized quantize(const std::vector<float>& v);
std::vector<std::pair<std::size_t, float>> search_filtered(const std::vector<float>& query,
                                                           const std::vector<std::int8_t>& vectors, std::size_t dim,
                                                           std::size_t top_k, const std::vector<bool>* mask);

bool cache_meta_matches(const fs::path& dir, std::string_view provide_id, std::uint64_t dim);
void reset_vector_cache(const fs::path& dir, std::string_view provide_id, std::uint64_t dim);
std::map<std::string, Quantized> load_vector_cache(const fs::path& dir, std::string_view provide_id, std::uint64_t dim);
// Refuses vectors of another length than the cache's, and first cuts both
// files back to their common entry count, so that pairs stay aligned after
// an append that was torn between the two files.
void append_vector_cache(const fs::path& dir, const std::vector<std::pair<std::string, Quantized>>& pairs);
void append_file(const fs::path& path, std::string_view bytes);

}  // namespace velmora::code_index::semantic
