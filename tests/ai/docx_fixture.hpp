// Word documents made without pandoc: python-docx (Debian python3-docx)
// writes them from a small script the test gives.
#pragma once

#include <filesystem>
#include <string>

#include "pdf_fixture.hpp"

namespace velmora::test {

// Runs `body` after "import docx" and "d = docx.Document()", then saves `out`.
inline bool make_docx(const std::filesystem::path& out, const std::string& body) {
    const auto script = out.parent_path() / (out.filename().string() + ".py");
    write_bytes(script, "import docx, sys\nfrom docx.shared import Pt\nd = docx.Document()\n" + body +
                            "\nd.save(sys.argv[1])\n");
    return std::system(("/usr/bin/python3 '" + script.string() + "' '" + out.string() + "'").c_str()) == 0;
}

// A 1x1 red PNG.
inline std::string tiny_png() {
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
        0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

}  // namespace velmora::test
