// The one dynamic error value of the system, and fatal failures.
#pragma once

#include <any>
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

// An error with a message and the chain of causes beneath it, outermost first.
// Errors travel as exceptions; `context` wraps one on the way up.
class Error : public std::exception {
public:
    explicit Error(std::string message);
    // Wraps `cause` under the context text `context`; a payload of `cause` stays findable.
    Error(std::string context, const std::exception& cause);

    // An error that carries a typed value (a business code, say) that callers
    // find again with `find<T>()` through every context layer added later.
    template <class T>
    static Error carrying(std::string message, T payload) {
        Error e(std::move(message));
        e.payload_ = std::make_shared<const std::any>(std::move(payload));
        return e;
    }
    template <class T>
    const T* find() const noexcept {
        return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
    }

    const char* what() const noexcept override { return chain_.front().c_str(); }
    const std::string& message() const noexcept { return chain_.front(); }
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    // "message: cause: cause ..." as the failure reports print it.
    std::string detailed() const;
    // The multi-line form: the message, then "Caused by:" and the causes,
    // indented (numbered from 0 when there are two or more).
    std::string report() const;
    // A new error whose message is `ctx` and whose causes are this error's chain.
    Error context(std::string ctx) const;
    // The detailed form for log lines: a message that quotes a request value
    // (a decode error naming what it found, say) stands in its log form.
    std::string loggable() const;

protected:
    // The log form of the outermost message, for a message that quotes a value.
    void set_log_message(std::string text);

private:
    std::vector<std::string> chain_;
    // Parallel to `chain_` once any message has a log form of its own.
    std::vector<std::string> log_chain_;
    std::shared_ptr<const std::any> payload_;
};

// A value, or the error that stands in its place, for a failure the caller
// expects and handles on the spot (a service out of reach, no display):
// it travels as a value, without unwinding.
template <class T>
using Fallible = std::variant<T, Error>;

// The value, or its error thrown, for callers where a failure is exceptional.
template <class T>
T value_or_throw(Fallible<T>&& outcome) {
    if (auto* error = std::get_if<Error>(&outcome)) throw std::move(*error);
    return std::move(std::get<0>(outcome));
}

// The detailed form of any exception: the chain for `Error`, else what().
std::string detailed(const std::exception& e);
// The detailed form of the exception in flight (call inside a catch block).
std::string detailed_current();
// The report form of any exception: `Error::report()`, else what().
std::string report(const std::exception& e);
// The form of any exception for a log line: `Error::loggable()`, else what().
// Logs never carry request values that may be secrets.
std::string loggable(const std::exception& e);

// A failure the code treats as impossible. `fatal` records the report through
// the panic hook (for the fatal page) and unwinds with this exception.
class FatalError : public std::exception {
public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// Panic hook: receives the message of every fatal failure (where it was raised
// goes to the log at debug level only).
using PanicHook = void (*)(const std::string& report);
void set_panic_hook(PanicHook hook);

}  // namespace velmora
