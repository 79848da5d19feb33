// A process-wide list of registered services, built once at start-up from
// static registration entries and sorted by a key; every fault is fatal.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"

namespace velmora {

template <class T>
class WiredList {
public:
    using List = std::vector<std::shared_ptr<T>>;
    using Entry = std::shared_ptr<T> (*)(AppRegistry&);
    struct Texts {
        const char* missing;    // an entry whose component is not built
        const char* duplicate;  // two equal keys, followed by the key
        const char* twice;      // a second wiring
    };

    // `key(handle)` gives the sort key; `show(key)` its text for the error.
    template <class Key, class Show>
    void wire(AppRegistry& app, const std::vector<Entry>& entries, Key key, Show show, const Texts& texts) {
        List list;
        list.reserve(entries.size());
        for (auto entry : entries) {
            auto handle = entry(app);
            if (!handle) fatal(texts.missing);
            list.push_back(std::move(handle));
        }
        std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (key(list[i - 1]) == key(list[i])) fatal(texts.duplicate + show(key(list[i])));
        }
        if (list_) fatal(texts.twice);
        list_ = std::move(list);
    }

    const List* get() const { return list_ ? &*list_ : nullptr; }

private:
    std::optional<List> list_;
};

}  // namespace velmora
