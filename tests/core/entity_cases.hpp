// Table-driven checks of JSON forms: decode a body, write it again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace velmora::entity {

// Decodes `body` as M and writes it again; an error gives "error: " and its bare message.
template <class M>
std::string round_trip(std::string_view body) {
    try {
        return json::to_text(json::from_text<M>(body));
    } catch (const json::DecodeError& e) {
        return "error: " + e.bare();
    }
}

struct DecodeCase {
    const char* what;
    std::function<std::string(std::string_view)> decode;
    std::string body;
    std::string want;
};

}  // namespace velmora::entity
