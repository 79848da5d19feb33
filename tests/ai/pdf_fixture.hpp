// PDFs written by the tests themselves: pages of known ASCII lines in a
// standard font, so the text layer holds exactly what the test put there.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct PdfSpec {
    std::vector<std::vector<std::string>> pages;  // lines per page
    std::optional<long> claimed_pages;            // a page count other than the real one
    std::size_t padding = 0;                      // bytes of an unreferenced stream, to reach a size
};

inline std::string pdf_string(const std::string& s) {
    std::string out = "(";
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

inline std::string make_pdf(const PdfSpec& spec) {
    std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
    };
    const std::size_t n = spec.pages.size();
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, spec.claimed_pages.value_or(long(n))));
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < n; ++i) {
        object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                           "/Contents {} 0 R >>",
                           5 + 2 * i));
        std::string content = "BT /F1 11 Tf 14 TL 50 800 Td";
        for (const auto& line : spec.pages[i]) content += fmt::format(" {} Tj T*", pdf_string(line));
        content += " ET";
        object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    }
    if (spec.padding) object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", spec.padding, std::string(spec.padding, 'x')));
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
    for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
    return out;
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A PDF of exactly `size` bytes (the padding stream grown to fit).
inline std::string pdf_of_size(PdfSpec spec, std::size_t size) {
    spec.padding = 1000000;
    for (int round = 0; round < 4; ++round) {
        const std::size_t got = make_pdf(spec).size();
        if (got == size) break;
        spec.padding = spec.padding + size - got;
    }
    return make_pdf(spec);
}

// Pages whose lines are "page N line K".
inline PdfSpec numbered_pages(std::size_t pages, std::size_t lines = 2) {
    PdfSpec spec;
    for (std::size_t p = 1; p <= pages; ++p) {
        std::vector<std::string> page;
        for (std::size_t l = 1; l <= lines; ++l) page.push_back(fmt::format("page {} line {}", p, l));
        spec.pages.push_back(std::move(page));
    }
    return spec;
}

// Standard output of a command run through the shell (tests only).
inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

}  // namespace velmora::test
