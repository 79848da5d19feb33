// The result envelope of every local API answer and the business errors that
// services raise. A route answers `ResultModel<T>::from_result(...)`:
//   {"code":200,"message":"OK","data":...}     on success
//   {"code":40024,"message":null}              for a business error
//   {"code":500,"message":"<report text>"}     for any other failure
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/api/result_code.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace velmora {

// A numbered business failure. It travels inside the error value (found with
// `Error::find<BizError>()` through every context layer) and wraps no cause.
struct BizError {
    std::int32_t code = 0;
    std::string message;  // empty for every error made from a ResultCode

    BizError() = default;
    BizError(ResultCode c) : code(static_cast<std::int32_t>(c)) {}
    BizError(std::int32_t c, std::string m) : code(c), message(std::move(m)) {}

    // "code=40024 message="
    std::string display() const;
    // BizError { code: 40024, message: "" }
    std::string debug() const;
    // The error value that carries this business error.
    Error to_error() const;
};

inline Error to_error(ResultCode code) { return BizError(code).to_error(); }

// The business error inside an exception, if there is one.
const BizError* find_biz_error(const std::exception& e);

// The failure half of an envelope. Building it logs the failure once, at
// ERROR: "[result] biz error code={} message={}" or "[result] error=<chain>".
struct ResultFailure {
    std::int32_t code;
    std::optional<std::string> message;
};
ResultFailure result_failure(const std::exception& e);
// The same for the exception in flight (call inside a catch block).
ResultFailure result_failure_current();

template <class T = json::Empty>
struct ResultModel {
    std::int32_t code = 200;
    std::optional<std::string> message;
    std::optional<T> data;  // written only when present

    static ResultModel ok(T payload) { return ResultModel{200, std::string("OK"), std::move(payload)}; }
    static ResultModel ok() requires std::is_same_v<T, json::Empty> { return ok(json::Empty{}); }
    static ResultModel failure(ResultFailure f) {
        return ResultModel{f.code, std::move(f.message), std::nullopt};
    }
    static ResultModel from_error(const std::exception& e) { return failure(result_failure(e)); }

    // Runs the service call `fn` and turns its value, or whatever it throws,
    // into the envelope. Never throws.
    template <class F>
    static ResultModel from_result(F&& fn) {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                std::forward<F>(fn)();
                return ok(T{});
            } else {
                return ok(std::forward<F>(fn)());
            }
        } catch (...) {
            return failure(result_failure_current());
        }
    }

    // 401 for code 401, else 200 (500 and every business code included).
    unsigned http_status() const { return code == 401 ? 401 : 200; }
    std::string to_json() const { return json::to_text(*this); }
    // One line of a streamed answer: the envelope and a line feed.
    std::string to_json_line() const {
        std::string out = to_json();
        out += '\n';
        return out;
    }
};

template <class T>
void json_write(json::Writer& w, const ResultModel<T>& m) {
    w.begin_object();
    w.key("code");
    w.int64(m.code);
    w.key("message");
    json::write(w, m.message);
    if (m.data) {
        w.key("data");
        json::write(w, *m.data);
    }
    w.end_object();
}

}  // namespace velmora
