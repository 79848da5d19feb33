/*
 * A function-local static, so static initialisers in any file find it built.
 */
#include "base/system/framework.hpp"

namespace velmora {

std::vector<PluginEntry>& plugin_entries() {
    static std::vector<PluginEntry> entries;
    return entries;
}

}  // namespace velmora
