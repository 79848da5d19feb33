// Run by the build: writes the C++ source of the program's schema image, the
// file the migrator makes of nothing for the schema the DAOs declare.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/db/schema_image.hpp"
#include "core/error.hpp"

namespace {

// Every byte as a three-digit octal escape, which no following digit can extend.
std::string literal(std::string_view bytes) {
    std::string out = "std::string_view(\"";
    char buf[8];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
    }
    return out + "\", " + std::to_string(bytes.size()) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.cpp SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);  // the migrator's line is for the program's log
    try {
        velmora::db::MadeSchemaImage made(velmora::db::declared_schema(), argv[2]);
        const auto& image = made.image();
        std::string text =
            "// Written by the build (src/app/schema_image_main.cpp): the new database's file.\n"
            "#include \"base/db/schema_image.hpp\"\n\nnamespace velmora::db {\n\nnamespace {\n\n"
            "const SchemaImage::Part kParts[] = {\n";
        for (const auto& part : image.parts)
            text += "    {" + std::to_string(part.offset) + ", " + literal(part.bytes) + "},\n";
        text += "};\n\n}  // namespace\n\nconst SchemaImage* built_schema_image() {\n"
                "    static const SchemaImage image{" + literal(image.schema) + ", " + std::to_string(image.size) +
                ", kParts};\n    return &image;\n}\n\n}  // namespace velmora::db\n";
        const std::filesystem::path out(argv[1]);
        const auto part = out.string() + ".tmp";
        std::ofstream(part, std::ios::binary) << text;
        std::filesystem::rename(part, out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "schema image: %s\n", velmora::detailed(e).c_str());
        return 1;
    }
    return 0;
}
