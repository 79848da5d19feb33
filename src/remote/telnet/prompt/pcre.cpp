#define PCRE2_CODE_UNIT_WIDTH 8
#include "remote/telnet/prompt/pcre.hpp"

#include <pcre2.h>

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "core/error.hpp"

namespace velmora::telnet {

struct Pcre::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

Pcre::Pcre(std::string_view pattern, Options options) : pattern_(pattern), code_(std::make_shared<Code>()) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    std::uint32_t flags = PCRE2_UTF;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.caseless) flags |= PCRE2_CASELESS;
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
        options.any_crlf ? pcre2_compile_context_create(nullptr) : nullptr, &pcre2_compile_context_free);
    if (ctx) pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_ANYCRLF);
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                &offset, ctx.get());
    if (!code_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw Error(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buf), offset));
    }
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Pcre::~Pcre() = default;
Pcre::Pcre(Pcre&&) noexcept = default;
Pcre& Pcre::operator=(Pcre&&) noexcept = default;

std::optional<std::pair<std::size_t, std::size_t>> Pcre::search(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md.get(),
                         nullptr);
    if (rc < 0) return std::nullopt;
    auto* ov = pcre2_get_ovector_pointer(md.get());
    return std::pair{static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1])};
}

std::string Pcre::remove_all(std::string_view text) const {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto m = search(text, at);
        if (!m) break;
        out.append(text.substr(at, m->first - at));
        if (m->second == m->first) {
            // An empty match removes nothing; step over one character.
            if (m->first >= text.size()) {
                at = text.size();
                break;
            }
            std::size_t step = 1;
            while (m->first + step < text.size() && (static_cast<unsigned char>(text[m->first + step]) & 0xC0) == 0x80) {
                ++step;
            }
            out.append(text.substr(m->first, step));
            at = m->first + step;
        } else {
            at = m->second;
        }
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

}  // namespace velmora::telnet
