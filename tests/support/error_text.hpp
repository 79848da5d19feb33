// The message of the error that a call raises, for tables of refusals.
#pragma once

#include <string>

#include "core/ai_tool_error.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"

namespace velmora::test {

// The message of the `Error` that `fn` throws, or "no error".
template <class F>
std::string error_text(F&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

// The text of the `AiToolError` that `fn` throws, or "(none)".
template <class F>
std::string tool_error_text(F&& fn) {
    try {
        fn();
    } catch (const AiToolError& e) {
        return e.text();
    }
    return "(none)";
}

// The business code of the error that `fn` throws: 0 for none, -1 for an
// error that carries no code.
template <class F>
int biz_code_of(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        const BizError* biz = find_biz_error(e);
        return biz ? biz->code : -1;
    }
    return 0;
}

// The message of the `FatalError` that `fn` throws, or "no fatal error".
template <class F>
std::string fatal_text(F&& fn) {
    try {
        fn();
    } catch (const FatalError& e) {
        return e.what();
    }
    return "no fatal error";
}

}  // namespace velmora::test
