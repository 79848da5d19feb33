/*
 * Instantiates the shell record's codec and converts its name and value pairs by hand, reading
 * each through a list of strings.
 */
#include "core/model/shell/context_shell.hpp"

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::ShellDescr);

namespace velmora::json {

void json_write(Writer& w, const EnvPair& pair) {
    w.begin_array();
    w.string(pair.first);
    w.string(pair.second);
    w.end_array();
}

void json_read(Reader& r, EnvPair& pair) {
    std::vector<std::string> parts;
    read(r, parts);
    // The moves below index both elements, so a list of one or three stops here.
    if (parts.size() != 2) {
        Reader::fail("invalid length " + std::to_string(parts.size()) + ", expected a tuple of size 2");
    }
    pair = {std::move(parts[0]), std::move(parts[1])};
}

}  // namespace velmora::json
