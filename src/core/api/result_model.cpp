/*
 * Turns exceptions into the code and message of a failure envelope. A BizError travels inside an
 * Error and is looked up again here; whatever carries none becomes code 500.
 */
#include "core/api/result_model.hpp"

#include <spdlog/spdlog.h>

#include "core/json/format.hpp"

namespace velmora {

std::string BizError::display() const { return "code=" + std::to_string(code) + " message=" + message; }

std::string BizError::debug() const {
    return "BizError { code: " + std::to_string(code) + ", message: " + json::format::debug_quoted(message) + " }";
}

Error BizError::to_error() const { return Error::carrying(display(), *this); }

const BizError* find_biz_error(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    return err ? err->find<BizError>() : nullptr;
}

ResultFailure result_failure(const std::exception& e) {
    if (const BizError* biz = find_biz_error(e)) {
        spdlog::error("[result] biz error code={} message={}", biz->code, biz->message);
        ResultFailure f{biz->code, std::nullopt};
        // An empty text stays nullopt, so the envelope writes null and not "".
        if (!biz->message.empty()) f.message = biz->message;
        return f;
    }
    spdlog::error("[result] error={}", loggable(e));
    return {500, report(e)};
}

ResultFailure result_failure_current() {
    try {
        // Rethrowing recovers the exception's type for the handlers below; with no exception in
        // flight, a bare throw calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return result_failure(e);
    } catch (...) {
        spdlog::error("[result] error=unknown error");
        return {500, std::string("unknown error")};
    }
}

}  // namespace velmora
