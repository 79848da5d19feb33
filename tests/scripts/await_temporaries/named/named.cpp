// The shapes of ../shapes.cpp with each value named before its await, and
// braced values that g++ 12 handles (no co_await in their full-expression, no
// destructor, a constructor): none is found.
#include "../coro.hpp"

Co<int> braced() {
    Text text{"a"};
    co_return co_await send(std::move(text));
}
Co<int> defaulted() {
    Options options;
    co_return co_await run(1, std::move(options));
}
Co<Step> around() {
    auto item = co_await next();
    co_return Step{std::move(item), false};
}
Co<int> elsewhere() {
    auto make = [] { return Text{"x"}; };
    auto text = make();
    co_await next();
    co_return static_cast<int>(text.s.size());
}
// Destroyed twice, a value without a destructor loses nothing.
Co<int> trivial() { co_return co_await plain(Plain{1, 2}); }
Co<int> constructed() { co_return co_await built(Built{"x"}); }
Co<int> in_lambda() { co_return co_await built(Built{[] { return Text{"x"}.s; }()}); }
Co<int> closure(std::string s) {
    auto size = [s] { return s.size(); };
    co_return co_await off(std::move(size));
}
// Captures without a destructor: a reference, a number.
Co<int> closure_trivial(const std::string& s, int n) { co_return co_await off([&s, n] { return s.size() + n; }); }
int not_awaited() {
    send(Text{"a"});
    return 0;
}
