// The bare reader message of a failed decode, or "ok".
#pragma once

#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace velmora::test {

template <class T>
std::string decode_error(std::string_view text) {
    try {
        json::from_text<T>(text);
    } catch (const json::DecodeError& e) {
        return e.bare();
    }
    return "ok";
}

}  // namespace velmora::test
