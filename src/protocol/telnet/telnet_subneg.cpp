#include "protocol/telnet/telnet_subneg.hpp"

#include <fmt/format.h>

namespace velmora::telnet {

namespace {
TelnetError malformed(std::string message) { return TelnetError{std::move(message), TelnetError::Malformed}; }
std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
}  // namespace

namespace environ {

std::variant<ev::Environ, TelnetError> parse_environ(std::uint8_t option, std::string_view p) {
    if (p.empty()) return malformed(fmt::format("telopt {} environ subnegotiation is empty", option));
    const auto command = at(p, 0);
    if (command > sub::INFO) return malformed(fmt::format("telopt {} subneg has invalid command", option));
    ev::Environ out{command, {}};
    if (p.size() == 1) return out;
    if (at(p, 1) != sub::VAR && at(p, 1) != sub::USERVAR) {
        return malformed(fmt::format("telopt {} subneg missing variable type", option));
    }
    if (at(p, p.size() - 1) == sub::ESC) return malformed(fmt::format("telopt {} subneg ends with ESC", option));

    std::size_t i = 1;
    // Reads up to a stop byte; ESC makes the byte after it literal.
    auto read_until = [&](auto is_stop) {
        std::string text;
        while (i < p.size()) {
            auto b = at(p, i);
            if (b == sub::ESC && i + 1 < p.size()) {
                text.push_back(p[i + 1]);
                i += 2;
                continue;
            }
            if (is_stop(b)) break;
            text.push_back(p[i++]);
        }
        return text;
    };
    while (i < p.size()) {
        auto kind = at(p, i);
        if (kind != sub::VAR && kind != sub::USERVAR) {
            ++i;
            continue;
        }
        ++i;
        TelnetEnvironmentValue entry;
        entry.kind = kind;
        entry.name = read_until([](std::uint8_t b) { return b == sub::VAR || b == sub::VALUE || b == sub::USERVAR; });
        if (i < p.size() && at(p, i) == sub::VALUE) {
            ++i;
            entry.value = read_until([](std::uint8_t b) { return b == sub::VAR || b == sub::USERVAR; });
        }
        out.values.push_back(std::move(entry));
    }
    return out;
}

namespace {
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (static_cast<std::uint8_t>(c) <= sub::USERVAR) out.push_back(static_cast<char>(sub::ESC));
        out.push_back(c);
    }
}
}  // namespace

std::string encode_environ_payload(std::uint8_t command, const std::vector<TelnetEnvironmentValue>& entries) {
    std::string out(1, static_cast<char>(command));
    for (const auto& e : entries) {
        out.push_back(static_cast<char>(e.kind));
        append_escaped(out, e.name);
        if (!e.value.empty()) {
            out.push_back(static_cast<char>(sub::VALUE));
            append_escaped(out, e.value);
        }
    }
    return out;
}

std::string encode_environ(std::uint8_t option, std::uint8_t command, const std::vector<TelnetEnvironmentValue>& entries) {
    return frame_subnegotiation(option, encode_environ_payload(command, entries));
}

}  // namespace environ

namespace subnegotiation {

std::variant<ev::TerminalType, TelnetError> parse_terminal_type(std::string_view p) {
    if (p.empty()) return malformed("TTYPE subnegotiation is empty");
    switch (at(p, 0)) {
        case sub::IS: return ev::TerminalType{sub::IS, std::string(p.substr(1))};
        case sub::SEND: return ev::TerminalType{sub::SEND, std::nullopt};
        default: return malformed(fmt::format("TTYPE subnegotiation has invalid command: {}", at(p, 0)));
    }
}

std::string encode_terminal_type_is(std::string_view name) {
    std::string payload(1, static_cast<char>(sub::IS));
    payload.append(name);
    return frame_subnegotiation(opt::terminal_type, payload);
}

}  // namespace subnegotiation

namespace mssp {

std::variant<ev::Mssp, TelnetError> parse_mssp(std::string_view p) {
    if (p.empty()) return malformed("MSSP subnegotiation is empty");
    if (at(p, 0) != sub::MSSP_VAR) return malformed("MSSP subnegotiation has invalid data");
    ev::Mssp out;
    std::optional<std::string> name;
    std::size_t i = 0;
    while (i < p.size()) {
        const auto marker = at(p, i++);
        auto end = i;
        while (end < p.size() && at(p, end) != sub::MSSP_VAR && at(p, end) != sub::MSSP_VAL) ++end;
        std::string text(p.substr(i, end - i));
        i = end;
        if (marker == sub::MSSP_VAR) {
            name = std::move(text);
        } else {
            if (!name) return malformed("invalid MSSP subnegotiation data");
            out.values.push_back({*name, std::move(text)});
        }
    }
    return out;
}

}  // namespace mssp

namespace zmp {

std::variant<ev::Zmp, TelnetError> parse_zmp(std::string_view p) {
    if (p.empty() || p.back() != '\0') return malformed("incomplete ZMP frame");
    ev::Zmp out;
    std::size_t from = 0;
    while (from < p.size()) {
        auto nul = p.find('\0', from);
        out.parts.emplace_back(p.substr(from, nul - from));
        from = nul + 1;
    }
    return out;
}

}  // namespace zmp

}  // namespace velmora::telnet
