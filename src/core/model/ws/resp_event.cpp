#include "core/model/ws/resp_event.hpp"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

namespace velmora {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

RespSocketContext make(std::int16_t type, std::string session_id, std::optional<json::Value> payload = {}) {
    return RespSocketContext{type, std::move(session_id), std::move(payload)};
}

}  // namespace

json::Value bytes_to_json(std::string_view bytes) {
    nlohmann::json arr = nlohmann::json::array();
    arr.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
    for (unsigned char b : bytes) arr.push_back(static_cast<std::uint64_t>(b));
    return json::Value(std::move(arr));
}

namespace {

// Each byte's decimal digits and a comma, packed into four characters, with
// the count of characters that matter: one store and one add per byte.
struct ByteText {
    char text[4];
    std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        auto& e = t[v];
        std::uint8_t n = 0;
        if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
        e.text[n++] = static_cast<char>('0' + v % 10);
        e.text[n] = ',';
        e.size = static_cast<std::uint8_t>(n + 1);
    }
    return t;
}

constexpr auto kByteTexts = make_byte_texts();

}  // namespace

void append_bytes_json(std::string& out, std::string_view bytes) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    auto start = out.size();
    // Every byte takes at most four characters; the last comma becomes ']'.
    out.resize(start + 1 + bytes.size() * 4);
    char* p = out.data() + start;
    *p++ = '[';
    for (unsigned char b : bytes) {
        const auto& e = kByteTexts[b];
        std::memcpy(p, e.text, 4);
        p += e.size;
    }
    p[-1] = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

RespSocketContext RespEventWindow::to_resp() const {
    return std::visit(overloaded{
                          [](const Maximized& m) { return make(93, "main", json::Value(nlohmann::json(m.value))); },
                          [](const CloseRequested&) { return make(94, "main"); },
                          [](const Navigate& n) { return make(95, "main", json::Value(nlohmann::json(n.value))); },
                          [](const OpenHere& o) {
                              return make(96, "main", json::Value(nlohmann::json{{"path", o.path}, {"seq", o.seq}}));
                          },
                      },
                      kind);
}

RespSocketContext RespEventAccount::to_resp() const {
    return std::visit(overloaded{
                          [](const Login& l) { return make(140, "account", json::Value(nlohmann::json(l.token))); },
                          [](const Logout&) { return make(141, "account"); },
                          [](const LoginError& e) {
                              return make(143, "account", json::Value(nlohmann::json(e.message)));
                          },
                      },
                      kind);
}

RespSocketContext RespEventSerialPorts::to_resp() const {
    return make(120, "", json::Value(nlohmann::json(ports)));
}

RespSocketContext RespEventRowChange::to_resp() const {
    return make(static_cast<std::int16_t>(base_code + static_cast<int>(kind)), id, json::Value(nlohmann::json(id)));
}

RespSocketContext RespEventId::to_resp() const { return make(code, id, json::Value(nlohmann::json(id))); }

RespSocketContext RespEventEntityNotify::to_resp() const {
    return make(105, std::to_string(code), json::Value(nlohmann::json(code)));
}

std::optional<json::Value> RespEventSerial::payload() const {
    if (auto* f = std::get_if<Failed>(&kind)) return json::Value(nlohmann::json(f->text));
    if (auto* d = std::get_if<Data>(&kind)) return bytes_to_json(d->bytes);
    return std::nullopt;
}

std::optional<json::Value> RespEventShell::payload() const {
    if (auto* t = std::get_if<Text>(&kind)) return json::Value(nlohmann::json(t->text));
    if (auto* o = std::get_if<Output>(&kind)) return bytes_to_json(o->bytes);
    if (auto* e = std::get_if<Exit>(&kind)) {
        return e->code ? json::Value(nlohmann::json(*e->code)) : json::Value();
    }
    return std::nullopt;
}

}  // namespace velmora
