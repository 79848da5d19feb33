// What the zip-based readers share: a package opened once, its parts read in
// chunks under the inflated-size bound, and XML parts streamed through expat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/documents/sheet/workbook_reader.hpp"

struct zip;

namespace velmora::sheet {

class Package {
public:
    Package(const std::filesystem::path& path, ReadLimits limits);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool has(std::string_view name) const;
    // Feeds the part's bytes to `chunk` until it returns false or the part ends;
    // throws ReadError past the size bound.
    void stream(std::string_view name, const std::function<bool(std::string_view)>& chunk) const;
    std::string read(std::string_view name) const;

private:
    struct zip* zip_ = nullptr;
    ReadLimits limits_;
};

// Element names and attributes without their namespace prefix.
struct XmlAttrs {
    const char** raw;
    std::optional<std::string_view> get(std::string_view local) const;
};

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view local, const XmlAttrs& attrs) = 0;
    virtual void end(std::string_view local) = 0;
    virtual void text(std::string_view chars) {}
    // Set by a handler that has seen enough; parsing then stops quietly.
    bool done = false;
};

// Streams an XML part into `handler`; throws ReadError on malformed XML.
void parse_xml(const Package& pkg, std::string_view part, XmlHandler& handler);

// "a/b/../c.xml" relative to a folder, "/x" from the root: the part's name.
std::string resolve_part(std::string_view base_dir, std::string_view target);
// Relationship ids to part names of the part's ".rels" file (none when it has none).
std::vector<std::pair<std::string, std::string>> read_rels(const Package& pkg, std::string_view part);

std::unique_ptr<Workbook> open_xlsx(std::shared_ptr<Package> pkg);
std::unique_ptr<Workbook> open_xlsb(std::shared_ptr<Package> pkg);
std::unique_ptr<Workbook> open_ods(std::shared_ptr<Package> pkg);
std::unique_ptr<Workbook> open_xls(const std::filesystem::path& path);

// Number formats of a workbook by style index: which styles show dates.
struct DateStyles {
    std::vector<bool> is_date;  // per cell style
    bool date1904 = false;
    bool operator()(std::uint32_t style) const { return style < is_date.size() && is_date[style]; }
    double serial(double v) const { return date1904 ? v + 1462 : v; }
};

std::optional<CellError> error_from_text(std::string_view text);

}  // namespace velmora::sheet
