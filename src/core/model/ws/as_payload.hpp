// Decoding the payload of an inbound message into the record a handle
// expects. Include from .cpp files only (it instantiates the codec).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json/body.hpp"
#include "core/json/codec_impl.hpp"
#include "core/model/ws/socket_context.hpp"

namespace velmora {

// Carried by the error of a payload that does not decode: the HTTP status a
// route answers for a body that fails the same way (422 a missing or mistyped
// field, 400 text that is not JSON).
struct PayloadInvalid {
    std::int32_t status = 422;
};

inline const PayloadInvalid* find_payload_invalid(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    return err ? err->find<PayloadInvalid>() : nullptr;
}

// The record in the payload's "data": "payload is empty" when there is no
// payload, "payload invalid: {}" with the decoder's text when it does not decode.
template <class T>
T as_payload(const ReqSocketContext& msg) {
    const bool text = !msg.payload_text.empty();
    if (!text && (!msg.payload || msg.payload->is_null())) throw Error::carrying("payload is empty", PayloadInvalid{});
    try {
        return text ? json::from_text<WsBase<T>>(msg.payload_text).data : json::from_value<WsBase<T>>(*msg.payload).data;
    } catch (const json::DecodeError& e) {
        const auto status = static_cast<std::int32_t>(json::body_rejection(e).status);
        throw Error::carrying("payload invalid: " + e.bare(), PayloadInvalid{status});
    }
}

}  // namespace velmora
