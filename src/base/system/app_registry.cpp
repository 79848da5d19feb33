#include "base/system/app_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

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

}  // namespace

std::shared_ptr<void> AppRegistry::require_raw(std::type_index type, const char* type_name) {
    if (auto it = components_.find(type); it != components_.end()) return it->second;
    for (auto& entry : installer_entries()) {
        if (entry.type != type) continue;
        if (installing_[type]) throw Error(std::string("component dependency cycle at ") + type_name);
        installing_[type] = true;
        auto component = entry.install(*this);
        installing_[type] = false;
        if (!components_.count(type)) add_raw(type, type_name, component);
        return components_.at(type);
    }
    throw Error(readable(type_name) + " component not exists in registry");
}

void AppRegistry::add_raw(std::type_index type, const char* type_name, std::shared_ptr<void> component) {
    if (components_.count(type)) fatal(std::string("component ") + type_name + " added twice");
    components_.emplace(type, std::move(component));
}

void AppRegistry::install_all() {
    for (auto& entry : installer_entries()) {
        if (!components_.count(entry.type)) require_raw(entry.type, entry.type_name);
    }
}

}  // namespace velmora
