/*
 * Builds errors as a list of messages, outermost first, and renders them as one line, as a
 * multi-line report or in a form for logs. Wrapping an Error copies its messages and shares its
 * payload, while another exception adds only its what() text. The free functions find an Error by
 * dynamic_cast and otherwise fall back to what().
 */
#include "core/error.hpp"

#include <atomic>
#include <cstdio>
#include <spdlog/spdlog.h>

namespace velmora {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string context, const std::exception& cause) {
    chain_.push_back(std::move(context));
    if (auto* e = dynamic_cast<const Error*>(&cause)) {
        chain_.insert(chain_.end(), e->chain_.begin(), e->chain_.end());
        // The new context has no log form of its own, so its plain text goes in front; this keeps
        // both chains equal in length.
        if (!e->log_chain_.empty()) {
            log_chain_.push_back(chain_.front());
            log_chain_.insert(log_chain_.end(), e->log_chain_.begin(), e->log_chain_.end());
        }
        payload_ = e->payload_;
    } else {
        chain_.emplace_back(cause.what());
    }
}

namespace {
std::string joined(const std::vector<std::string>& chain) {
    std::string out;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i) out += ": ";
        out += chain[i];
    }
    return out;
}
}  // namespace

std::string Error::detailed() const { return joined(chain_); }

std::string Error::loggable() const { return joined(log_chain_.empty() ? chain_ : log_chain_); }

void Error::set_log_message(std::string text) {
    // Starts from a copy of the plain chain, so only the outermost entry differs and the causes
    // still appear in log lines.
    if (log_chain_.empty()) log_chain_ = chain_;
    log_chain_.front() = std::move(text);
}

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() < 2) return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
        out += '\n';
        if (numbered) {
            std::string n = std::to_string(i - 1);
            // Right-aligns the number in five columns: cause 0 gives four spaces, then "0: ",
            // seven characters in all. Continuation lines of that cause are indented by the same
            // seven.
            out.append(n.size() < 5 ? 5 - n.size() : 0, ' ').append(n).append(": ");
        } else {
            out += "    ";
        }
        const std::string& text = chain_[i];
        for (char c : text) {
            out += c;
            if (c == '\n') out += numbered ? "       " : "    ";
        }
    }
    return out;
}

Error Error::context(std::string ctx) const { return Error(std::move(ctx), *this); }

std::string report(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->report();
    return e.what();
}

std::string detailed(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->detailed();
    return e.what();
}

std::string loggable(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->loggable();
    return e.what();
}

std::string detailed_current() {
    try {
        // Rethrows the exception in flight to reach its type; with none in flight this ends in
        // std::terminate.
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
    // Where it was raised is for the developers' log; what the user is shown
    // (the fatal page, the answers, the console) carries the message alone.
    spdlog::debug("fatal error raised at {}:{}: {}", where.file_name(), where.line(), message);
    // Called before the throw, so the hook gets the message even when a caller swallows the
    // exception.
    if (auto hook = g_panic_hook.load()) hook(message);
    throw FatalError(std::move(message));
}

}  // namespace velmora
