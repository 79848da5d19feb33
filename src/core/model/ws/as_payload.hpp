// Decoding the payload of an inbound message into the record a handle
// expects. Include from .cpp files only (it instantiates the codec).
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/model/ws/socket_context.hpp"

namespace velmora {

// The record in the payload's "data": "payload is empty" when there is no
// payload, "payload invalid: {}" with the decoder's text when it does not decode.
template <class T>
T as_payload(const ReqSocketContext& msg) {
    const bool text = !msg.payload_text.empty();
    if (!text && (!msg.payload || msg.payload->is_null())) throw Error("payload is empty");
    try {
        return text ? json::from_text<WsBase<T>>(msg.payload_text).data : json::from_value<WsBase<T>>(*msg.payload).data;
    } catch (const json::DecodeError& e) {
        throw Error("payload invalid: " + e.bare());
    }
}

}  // namespace velmora
