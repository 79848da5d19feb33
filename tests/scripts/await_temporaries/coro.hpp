// A coroutine type whose awaits finish at once: enough for the parser.
#pragma once

#include <coroutine>
#include <optional>
#include <string>
#include <vector>

// An await yields an empty T and what co_return gives is dropped, so no value passes through Co.
// The structs and functions below differ in destructor, constructor and by-value or by-reference
// parameters.
template <class T>
struct Co {
    struct promise_type {
        Co get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_value(T) {}
        void unhandled_exception() {}
    };
    bool await_ready() { return true; }
    void await_suspend(std::coroutine_handle<>) {}
    T await_resume() { return {}; }
};

struct Text {
    std::string s;
};
struct Options {
    std::vector<std::string> env;
    int limit = 0;
};
struct Step {
    std::optional<std::string> item;
    bool woken = false;
};
struct Plain {
    int a, b;
};
// The explicit constructor keeps Built from being an aggregate, unlike Text.
struct Built {
    explicit Built(std::string s) : s(std::move(s)) {}
    std::string s;
};

Co<int> send(Text t);
Co<int> send_ref(const Text& t);
// With the default argument, run(1) builds an Options temporary in the caller's full-expression.
Co<int> run(int x, Options o = {});
Co<int> plain(Plain p);
Co<int> built(Built b);
Co<std::string> next();
template <class F>
Co<int> off(F) {
    return {};
}
template <class F>
Co<int> off_ref(const F&) {
    return {};
}
