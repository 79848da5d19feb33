// The framework's type-keyed component registry and the static registrations
// (installers and bootstrap entries) that fill it before `main`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/base_app.hpp"

namespace velmora {

class AppRegistry;

using Installer = std::shared_ptr<void> (*)(AppRegistry&);

// One static registration of a lifecycle component.
struct BootstrapEntry {
    std::shared_ptr<BaseApp> (*factory)(AppRegistry&);
    std::int16_t order;
    const char* type_name;
};

// Static registration lists, in registration order (filled by static initialisers).
struct InstallerEntry {
    std::type_index type;
    const char* type_name;
    Installer install;
};
std::vector<InstallerEntry>& installer_entries();
std::vector<BootstrapEntry>& bootstrap_entries();

// The framework application: components by type. Building it runs every
// installer; an installer that asks for a component not yet built gets it
// built first, so registration order across files does not matter.
class AppRegistry {
public:
    template <class T>
    std::shared_ptr<T> get() const {
        auto it = components_.find(std::type_index(typeid(T)));
        if (it == components_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The component of type T, building it from its installer when needed.
    // A type with neither a component nor an installer is the framework's
    // missing-component error: Error "{} component not exists in registry".
    template <class T>
    std::shared_ptr<T> require() {
        return std::static_pointer_cast<T>(require_raw(std::type_index(typeid(T)), typeid(T).name()));
    }

    // Adds a component under its type; a second one of the same type is fatal.
    template <class T>
    void add(std::shared_ptr<T> component, const char* type_name = typeid(T).name()) {
        add_raw(std::type_index(typeid(T)), type_name, std::move(component));
    }

    // Runs every registered installer that has not run yet.
    void install_all();

    std::shared_ptr<void> require_raw(std::type_index type, const char* type_name);
    void add_raw(std::type_index type, const char* type_name, std::shared_ptr<void> component);

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> components_;
    std::unordered_map<std::type_index, bool> installing_;
};

namespace detail {
struct Registrar {
    Registrar(std::type_index type, const char* name, Installer install) {
        installer_entries().push_back({type, name, install});
    }
    Registrar(BootstrapEntry entry) { bootstrap_entries().push_back(entry); }
};
}  // namespace detail

}  // namespace velmora

#define VELMORA_CAT2(a, b) a##b
#define VELMORA_CAT(a, b) VELMORA_CAT2(a, b)

// Registers an installer for `Type`: `make` is a callable (AppRegistry&) -> shared_ptr<Type>.
#define VELMORA_INSTALLER(Type, make)                                                   \
    static ::velmora::detail::Registrar VELMORA_CAT(velmora_installer_, __COUNTER__){        \
        std::type_index(typeid(Type)), #Type, [](::velmora::AppRegistry& app) -> std::shared_ptr<void> { \
            return (make)(app);                                                         \
        }}

// Registers a lifecycle component: its installer and its bootstrap entry with `order`.
#define VELMORA_COMPONENT(Type, order, make)                                              \
    VELMORA_INSTALLER(Type, make);                                                        \
    static ::velmora::detail::Registrar VELMORA_CAT(velmora_bootstrap_, __COUNTER__){         \
        ::velmora::BootstrapEntry{                                                        \
            [](::velmora::AppRegistry& app) -> std::shared_ptr<::velmora::BaseApp> {     \
                return app.get<Type>();                                                   \
            },                                                                            \
            static_cast<std::int16_t>(order), #Type}}
