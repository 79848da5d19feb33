// The one dynamic error value of the system, and fatal failures.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <vector>

namespace velmora {

// An error with a message and the chain of causes beneath it, outermost first.
// Errors travel as exceptions; `context` wraps one on the way up.
class Error : public std::exception {
public:
    explicit Error(std::string message);
    // Wraps `cause` under the context text `context`.
    Error(std::string context, const std::exception& cause);

    const char* what() const noexcept override { return chain_.front().c_str(); }
    const std::string& message() const noexcept { return chain_.front(); }
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    // "message: cause: cause ..." as the failure reports print it.
    std::string detailed() const;
    // A new error whose message is `ctx` and whose causes are this error's chain.
    Error context(std::string ctx) const;

private:
    std::vector<std::string> chain_;
};

// The detailed form of any exception: the chain for `Error`, else what().
std::string detailed(const std::exception& e);
// The detailed form of the exception in flight (call inside a catch block).
std::string detailed_current();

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

// Panic hook: receives the report ("message at file:line") of every fatal failure.
using PanicHook = void (*)(const std::string& report);
void set_panic_hook(PanicHook hook);

}  // namespace velmora
