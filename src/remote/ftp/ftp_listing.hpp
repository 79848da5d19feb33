// What an FTP server tells about its entries comes only from LIST output:
// UNIX long listings, DOS listings and machine (MLSx) fact lines, turned
// into file-manager entries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ws/req_payload.hpp"

namespace velmora::ftp {

// The bytes of a listing cut into lines at LF, each read as UTF-8 (ill-formed
// sequences become U+FFFD) without its trailing CR; empty lines are dropped.
std::vector<std::string> split_listing(std::string_view bytes);

// The rows of one directory's listing, in line order. A line of no known
// form becomes a file named by the line; only a machine line with a bad fact
// fails the whole listing ("ftp list parse failed: {} line={}"). `now` places
// UNIX times of day in their year.
std::vector<FileEntry> parse_entries(std::string_view dir, const std::vector<std::string>& lines,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A listing turned into entries as its bytes arrive, each line as soon as
// it is complete, the same as split_listing and parse_entries on the whole.
class ListingParser {
public:
    explicit ListingParser(std::string dir,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // Throws the parse failure of the first bad line.
    void feed(std::string_view bytes);
    // The last line, even without its line break, and every entry.
    std::vector<FileEntry> finish();

private:
    void add(std::string_view line);

    std::string dir_;
    std::chrono::sys_seconds now_;
    std::string carry_;
    std::vector<FileEntry> out_;
};

}  // namespace velmora::ftp
