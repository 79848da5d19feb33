// The reply envelope of the account service: {"code", "message", "data"}.
// Only ever decoded; a .cpp that decodes one includes core/json/codec_impl.hpp.
// Not the local API's envelope (core/api/result_model.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora::server {

template <class T>
struct ResultModel {
    std::int32_t code = 0;
    std::string message;   // required; null is refused
    std::optional<T> data;  // absent or null: no data

    VELMORA_JSON_CLASS(ResultModel, (code, message, data))
};

}  // namespace velmora::server
