// A new database made ahead: the file the migrator makes of nothing, for a
// schema, so that a new data directory gets it in one write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
class AppRegistry;
}

namespace velmora::db {

struct SchemaImage {
    // Bytes of the file at `offset`; those between parts are zero.
    struct Part {
        std::size_t offset;
        std::string_view bytes;
    };
    std::string_view schema;  // the statements it holds, joined
    std::size_t size = 0;
    std::span<const Part> parts;

    static std::string joined(std::span<const std::string> statements);
};

// The image the build wrote into the program; none in a build without it.
const SchemaImage* built_schema_image();

// Writes `image` as the database file `path`, whole and synced, when there is
// no file there yet; false when there is one (or it cannot be written, and
// SQLite then makes the file as usual). The file is owner-only.
bool write_new_database(const std::string& path, const SchemaImage& image);

// Makes every DAO component of the program in `app`; each declares its table
// and indexes to the database component there as it is made.
void make_daos(AppRegistry& app);
// The schema every DAO of the program declares, in the order it is created.
std::vector<std::string> declared_schema();

// An image made now: the migrator's run on a new file in the folder
// `scratch` (made when missing; the file is removed again), opened the way
// the program opens one.
class MadeSchemaImage {
public:
    MadeSchemaImage(std::span<const std::string> statements, const std::filesystem::path& scratch);
    MadeSchemaImage(const MadeSchemaImage&) = delete;
    MadeSchemaImage& operator=(const MadeSchemaImage&) = delete;

    const SchemaImage& image() const { return image_; }

private:
    std::string schema_;
    std::string file_;
    std::vector<SchemaImage::Part> parts_;
    SchemaImage image_;
};

}  // namespace velmora::db
