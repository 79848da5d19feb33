// Each shape the check finds, marked on its line; named/ holds each one
// named before its await.
#include "coro.hpp"

Co<int> braced() { co_return co_await send(Text{"a"}); }  // found
Co<int> braced_reference() { co_return co_await send_ref({"a"}); }  // found
Co<int> defaulted() { co_return co_await run(1); }  // found
Co<Step> around() { co_return Step{co_await next(), false}; }  // found
Co<int> beside() { co_return (send_ref(Text{"b"}), co_await next()).size(); }  // found
template <class T>
Co<int> in_template(T v) {
    co_return co_await send(Text{v});  // found
}
template Co<int> in_template<const char*>(const char*);
Co<int> lambda_argument() {
    co_return co_await send_ref(Text{[] { return Text{"x"}.s; }()});  // found
}
Co<int> closure(std::string s) { co_return co_await off([s] { return s.size(); }); }  // found
Co<int> closure_reference(std::string s) { co_return co_await off_ref([t = std::move(s)] { return t.size(); }); }  // found
