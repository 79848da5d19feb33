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

}  // namespace velmora::ftp
