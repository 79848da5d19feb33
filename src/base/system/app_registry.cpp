#include "base/system/app_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/error.hpp"

namespace velmora {

std::vector<InstallerEntry>& installer_entries() {
    static std::vector<InstallerEntry> entries;
    return entries;
}

std::vector<BootstrapEntry>& bootstrap_entries() {
    static std::vector<BootstrapEntry> entries;
    return entries;
}

namespace {

// "velmora::DesktopShell" rather than the mangled name that typeid gives.
std::string readable(const char* type_name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(type_name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(type_name);
}

// Requests look components up from many threads, and a component not built at
// start is built by the first of them: lookups share one lock, building takes
// another (re-entered by installers that need further components), so two
// first requests at once build it once.
std::shared_mutex& map_mutex() {
    static std::shared_mutex m;
    return m;
}

std::recursive_mutex& install_mutex() {
    static std::recursive_mutex m;
    return m;
}

// The first installer registered for `type`. Start-up asks once per component
// and again for each dependency: a scan of the list each time compared
// hundreds of type names per request. Built under the install lock, again if
// registrations were added since.
const InstallerEntry* installer_of(std::type_index type) {
    static std::unordered_map<std::type_index, const InstallerEntry*> index;
    static std::size_t indexed = 0;
    const auto& entries = installer_entries();
    if (indexed != entries.size()) {
        index.clear();
        for (const auto& entry : entries) index.emplace(entry.type, &entry);
        indexed = entries.size();
    }
    auto it = index.find(type);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<void> AppRegistry::require_raw(std::type_index type, const char* type_name) {
    auto find = [&]() -> std::shared_ptr<void> {
        std::shared_lock lock(map_mutex());
        auto it = components_.find(type);
        return it == components_.end() ? nullptr : it->second;
    };
    if (auto found = find()) return found;
    std::lock_guard building(install_mutex());
    if (auto found = find()) return found;
    if (const auto* entry = installer_of(type)) {
        if (installing_[type]) throw Error(std::string("component dependency cycle at ") + type_name);
        installing_[type] = true;
        auto component = entry->install(*this);
        installing_[type] = false;
        if (auto found = find()) return found;
        add_raw(type, type_name, component);
        return component;
    }
    throw Error(readable(type_name) + " component not exists in registry");
}

void AppRegistry::add_raw(std::type_index type, const char* type_name, std::shared_ptr<void> component) {
    std::unique_lock lock(map_mutex());
    if (components_.count(type)) fatal(std::string("component ") + type_name + " added twice");
    components_.emplace(type, std::move(component));
}

void AppRegistry::install_all() {
    for (auto& entry : installer_entries()) require_raw(entry.type, entry.type_name);
}

}  // namespace velmora
