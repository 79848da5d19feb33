#include "core/error.hpp"

#include <atomic>
#include <cstdio>

namespace velmora {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string context, const std::exception& cause) {
    chain_.push_back(std::move(context));
    if (auto* e = dynamic_cast<const Error*>(&cause)) {
        chain_.insert(chain_.end(), e->chain_.begin(), e->chain_.end());
    } else {
        chain_.emplace_back(cause.what());
    }
}

std::string Error::detailed() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

Error Error::context(std::string ctx) const { return Error(std::move(ctx), *this); }

std::string detailed(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->detailed();
    return e.what();
}

std::string detailed_current() {
    try {
        throw;
    } catch (const std::exception& e) {
        return detailed(e);
    } catch (...) {
        return "unknown error";
    }
}

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

void fatal(std::string message, std::source_location where) {
    if (auto hook = g_panic_hook.load()) {
        hook(message + " at " + where.file_name() + ":" + std::to_string(where.line()));
    }
    throw FatalError(std::move(message));
}

}  // namespace velmora
