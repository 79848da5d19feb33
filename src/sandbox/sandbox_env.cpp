#include "sandbox/sandbox_env.hpp"

#include <array>
#include <cstdlib>
#include <string>

namespace velmora::sandbox_env {

namespace {

bool names_a_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kWords{"KEY", "SECRET", "TOKEN", "PASSWORD", "CREDENTIAL"};
    std::string upper(name);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (auto word : kWords) {
        if (upper.find(word) != std::string::npos) return true;
    }
    return false;
}

bool kept(std::string_view name) {
    const char* list = std::getenv(std::string(kKeepSetting).c_str());
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto end = rest.find_first_of(", \t");
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

bool inherited(std::string_view name) {
    if (!name.starts_with("VELMORA_") && !names_a_secret(name)) return true;
    return !name.empty() && kept(name);
}

}  // namespace velmora::sandbox_env
