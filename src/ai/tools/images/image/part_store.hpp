// Checkpoints of a transcription: the text of every finished part of one
// source, one file per part, so that a job that failed or was cancelled
// half-way resumes where it stopped. A manifest names the source and the
// part count; a store whose manifest differs is thrown away whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class PartStore {
public:
    // "{base}/parts/{name}". Touches no file. The name is the caller's
    // variant, never a path from outside input.
    static PartStore open(std::filesystem::path base, const std::string& name, std::string source_hash,
                          std::size_t total);

    // `total` elements, each the saved text of its part or absent. Never fails.
    std::vector<std::optional<std::string>> load() const;
    // Writes part `index` through a ".tmp" file and a rename; the manifest
    // first when there is none. The error text of the first failing step.
    std::optional<std::string> save(std::size_t index, const std::string& text) const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path part_path(std::size_t index) const;

private:
    std::filesystem::path dir_;
    std::string source_hash_;
    std::size_t total_ = 0;
};

}  // namespace velmora
