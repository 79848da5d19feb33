/*
 * Turns an image source into bytes with a media type, saves them as a file and announces that file
 * to a chat. An address goes through decode_address, which decodes a data URL in place or hands
 * download to runtime::blocking_void. During a transfer curl calls on_open_socket for each new
 * connection and on_body for each piece of the body; both record their verdict in one shared
 * Download, and download turns it into an Error once curl has returned. save_generated_image
 * chains decoding and saving, while GeneratedImagePush::push is a separate step that takes the
 * finished GeneratedImage.
 */
#include "ai/session/generated_image.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "ai/dto/ai_run_context.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/web/fetch_url.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/base64_util.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/own_listener.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace generated_image {

// Accepts both shapes: {"image_url": "x"} and {"image_url": {"url": "x"}} each give "x". A missing
// key or a value of another type gives none instead of throwing.
std::optional<std::string> image_url_of(const nlohmann::json& part) {
    if (!part.is_object()) return std::nullopt;
    auto it = part.find("image_url");
    if (it == part.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
        auto url = it->find("url");
        if (url != it->end() && url->is_string()) return url->get<std::string>();
    }
    return std::nullopt;
}

namespace {

// Which addresses a download may connect to: never this process's own
// listener, nothing in the web fetch's refused ranges but the provider's own
// endpoint.
struct Reach {
    // The provider's own endpoint, reachable in those ranges: its host's
    // addresses and its port.
    std::vector<std::string> provider_ips;
    // Stays 0 with an empty provider_ips when the endpoint cannot be parsed, so no connection
    // matches the provider.
    std::uint16_t provider_port = 0;
};

// Lives on download's stack for one transfer; both curl callbacks get a pointer to it as their
// user data.
struct Download {
    const Reach* reach = nullptr;
    std::string body;
    std::size_t size = 0;  // bytes received, kept past the limit
    // Set when a connection is turned down; download reports it ahead of curl's own error.
    std::optional<std::string> refused;
    own_listener::CurlGuard guard;
    char errbuf[CURL_ERROR_SIZE] = {};
};

// Counts a chunk before storing it, so the one that crosses the limit is measured but not kept:
// 20971000 bytes plus a chunk of 1000 makes 20972000, above 20971520, and that sum is what the
// "image too large" error shows. Any return other than the chunk's length makes curl abort.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    const std::size_t len = size * n;
    d->size += len;
    if (d->size > kDownloadLimit) return 0;  // stops the transfer
    // Grown by doubling but never past the limit: memory stays within it
    // and curl's one read buffer.
    if (d->body.size() + len > d->body.capacity()) {
        // A capacity of 16 MiB would double to 32 and is cut to 20. The cut never leaves too
        // little room, because the size test above has already bounded body plus chunk by the
        // limit.
        d->body.reserve(std::min(kDownloadLimit, std::max(d->body.capacity() * 2, d->body.size() + len)));
    }
    d->body.append(data, len);
    return len;
}

constexpr const char* kLinkRefusal = "refused: the link leads to this application's own listener";

// Every connection, the first and each after a redirect, is checked on the
// address it is about to reach, after name resolution.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* d = static_cast<Download*>(user);
    // An address that endpoint_of cannot read leaves an empty ip and port 0, and the !endpoint
    // test below refuses it.
    const auto endpoint = own_listener::endpoint_of(&addr->addr);
    const std::string ip = endpoint ? endpoint->first : std::string();
    const std::uint16_t port = endpoint ? endpoint->second : 0;
    // Tested before the provider's exception, so a provider endpoint that points at this process's
    // own listener is refused too.
    if (d->guard.refused || own_listener::reaches(ip, port)) {
        d->refused = kLinkRefusal;
        return CURL_SOCKET_BAD;
    }
    const Reach& r = *d->reach;
    const bool provider = port == r.provider_port &&
                          std::find(r.provider_ips.begin(), r.provider_ips.end(), ip) != r.provider_ips.end();
    if (!provider && (!endpoint || fetch_url::is_refused_ip(ip))) {
        d->refused = fmt::format("refused: {} is a local or private address", ip);
        return CURL_SOCKET_BAD;
    }
    // curl connects this socket only after the callback returns, so a refused address has not been
    // contacted at all.
    return ::socket(addr->family, addr->socktype, addr->protocol);
}

// The addresses and port of a provider's endpoint; nothing reachable when
// it names no host.
Reach provider_reach(std::string_view endpoint) {
    Reach r;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    const std::string text(utf8_util::trim(endpoint));
    if (!u || text.empty() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return r;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string name(host);
        // curl returns an IPv6 literal in brackets, which getaddrinfo does not take: "[::1]"
        // becomes "::1".
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        r.provider_port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
        addrinfo hints{};
        // Without a socket type getaddrinfo may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // A failed lookup leaves provider_ips empty, so the provider gets no exception and its
        // addresses are judged like others.
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
            for (addrinfo* a = found; a; a = a->ai_next) {
                if (auto e = own_listener::endpoint_of(a->ai_addr)) r.provider_ips.push_back(e->first);
            }
            ::freeaddrinfo(found);
        }
    }
    // Reached on success and failure alike; curl_free does nothing with a pointer that is still
    // null.
    curl_free(host);
    curl_free(port);
    return r;
}

// Reduces a Content-Type value to its bare type: "image/png; charset=binary" gives "image/png". A
// missing header, or one with a byte outside tab and printable ASCII, gives an empty string, which
// save_image_bytes later refuses as unsupported.
std::string visible_text(const char* value) {
    if (!value) return {};
    std::string_view v(value);
    for (unsigned char c : v) {
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return {};
    }
    return std::string(utf8_util::trim(v.substr(0, v.find(';'))));
}

// Blocks its thread for up to 20 seconds, so it must not run directly on a coroutine's thread.
// `reach` is kept by pointer and has to live until the call returns.
ImageBytes download(const std::string& url, const Reach& reach) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) throw Error(fmt::format("download {}", url), Error("curl_easy_init failed"));
    Download d;
    d.reach = &reach;
    auto* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
    // Keeps curl from using signals for its timeouts, which is not workable in a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    own_listener::route_to_own_directly(e, url, d.guard);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &d);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d.errbuf);
    const CURLcode rc = curl_easy_perform(e);
    // The two verdicts come before rc: a refused socket or an oversized body also makes curl fail,
    // but only with a general connect or write error that would hide the cause.
    if (d.guard.refused) d.refused = kLinkRefusal;
    if (d.refused) throw Error(fmt::format("download {}", url), Error(*d.refused));
    if (d.size > kDownloadLimit) {
        throw Error(fmt::format("download {}", url), Error(fmt::format("image too large: {} bytes", d.size)));
    }
    if (rc != CURLE_OK) {
        // errbuf stays empty when curl has no detailed message; the general text for the code then
        // stands in.
        const Error why(d.errbuf[0] ? d.errbuf : curl_easy_strerror(rc));
        // The address stays the outermost text; the tool shows only that.
        if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
            throw Error(fmt::format("download {}", url), Error("read image body", why));
        }
        throw Error(fmt::format("download {}", url), why);
    }
    // The pointer belongs to the curl handle, so visible_text copies the text before `easy` is
    // destroyed.
    const char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    return {std::move(d.body), visible_text(type)};
}

}  // namespace

namespace {

boost::asio::awaitable<ImageBytes> decode_address(std::string source, std::string provider) {
    constexpr std::string_view kData = "data:";
    if (source.size() >= kData.size() && std::string_view(source).starts_with(kData)) {
        const std::string_view rest = std::string_view(source).substr(kData.size());
        // For "data:image/png;base64,iVBO" the rest is "image/png;base64,iVBO" and the marker is
        // at 9: the type is the first 9 characters, the payload starts at 9 + 8 = 17. The type is
        // taken as written, not compared with the bytes.
        const auto marker = rest.find(";base64,");
        if (marker == std::string_view::npos) throw Error("data url is not base64 encoded");
        ImageBytes out;
        out.media_type = std::string(utf8_util::trim(rest.substr(0, marker)));
        std::vector<std::uint8_t> bytes;
        try {
            bytes = base64_util::decode(utf8_util::trim(rest.substr(marker + 8)));
        } catch (const std::exception& e) {
            throw Error("decode image base64", e);
        }
        out.bytes.assign(bytes.begin(), bytes.end());
        co_return out;
    }
    // A named value: returning the co_await of the blocking call directly
    // freed its strings twice under GCC 12.
    ImageBytes fetched;
    // Capturing by reference works because this coroutine's frame, with source, provider and
    // fetched, stays alive until the awaited call has ended.
    co_await runtime::blocking_void([&] { fetched = download(source, provider_reach(provider)); });
    co_return fetched;
}

}  // namespace

// Takes `source` as an address: without a leading "data:" it goes to curl as a URL, so bare base64
// belongs in the ImageSource overload.
boost::asio::awaitable<ImageBytes> decode_image_source(std::string source, std::string provider_url) {
    ImageBytes fetched = co_await decode_address(std::move(source), std::move(provider_url));
    co_return fetched;
}

// Recognises more formats than save_image_bytes stores; the others come back with a type that is
// refused there by name.
std::optional<std::string> detect_image_format(std::string_view b) {
    // The length is tested first, so input shorter than the signature is a mismatch and substr
    // never starts past the end.
    const auto at = [&](std::size_t pos, std::string_view magic) { return b.size() >= pos + magic.size() && b.substr(pos, magic.size()) == magic; };
    if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size, which differs per file, so they are skipped.
    if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "image/x-portable-anymap";
    // The explicit length keeps the zero bytes: as a plain literal "II*\0" would end after three
    // characters, and the icon signature below would be empty and match everything.
    if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "image/tiff";
    // This format is known by its end, not its start: the signature is the last 18 bytes.
    if (b.size() >= 26 && b.substr(b.size() - 18) == std::string_view("TRUEVISION-XFILE.\0", 18)) return "image/x-targa";
    if (at(0, "DDS ")) return "image/vnd-ms.dds";
    if (at(0, "BM")) return "image/bmp";
    if (at(0, std::string_view("\0\0\x01\0", 4))) return "image/x-icon";
    if (at(0, "#?RADIANCE")) return "image/vnd.radiance";
    if (at(0, "\x76\x2F\x31\x01")) return "image/x-exr";
    if (at(0, "farbfeld")) return "application/octet-stream";
    if (at(4, "ftypavif")) return "image/avif";
    if (at(0, "qoif")) return "image/x-qoi";
    // The cast matters where char is signed: a byte such as 0xFF would be -1 and pass as 5 or
    // less.
    if (b.size() >= 4 && b[0] == '\x0A' && static_cast<unsigned char>(b[1]) <= 5 && b[2] == '\x01') return "image/vnd.zbrush.pcx";
    return std::nullopt;
}

// `source` is a reference held across suspension, so the caller must keep it alive until the await
// ends.
boost::asio::awaitable<ImageBytes> decode_image_source(const ImageSource& source, std::string provider_url) {
    if (source.kind == ImageSource::Kind::Url) {
        ImageBytes fetched = co_await decode_address(source.text, std::move(provider_url));
        co_return fetched;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64_util::decode(utf8_util::trim(source.text));
    } catch (const std::exception& e) {
        throw Error("decode image base64", e);
    }
    ImageBytes out;
    out.bytes.assign(bytes.begin(), bytes.end());
    // Bare base64 carries no type, so the signature decides it.
    auto type = detect_image_format(out.bytes);
    if (!type) throw Error("failed to detect image format");
    out.media_type = std::move(*type);
    co_return out;
}

boost::asio::awaitable<GeneratedImage> save_image_bytes(std::filesystem::path folder, std::string bytes,
                                                        std::string media_type) {
    std::string_view ext;
    if (media_type == "image/png") ext = "png";
    else if (media_type == "image/jpeg" || media_type == "image/jpg") ext = "jpg";
    else if (media_type == "image/gif") ext = "gif";
    else if (media_type == "image/webp") ext = "webp";
    else throw Error(fmt::format("unsupported image type: {}", media_type));
    // The folder must exist already: ofstream does not create directories, so a missing one ends
    // in the write error below.
    const auto path = folder / fmt::format("{}.{}", id_factory::uuid(), ext);
    co_await runtime::blocking_void([&] {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closed before the test because the last buffered bytes are written here; the destructor
        // would swallow their failure, a full disk for instance.
        out.close();
        if (!out) throw Error(fmt::format("write {}", path.string()), Error("cannot write the file"));
    });
    co_return GeneratedImage{path.string(), std::move(media_type)};
}

boost::asio::awaitable<GeneratedImage> save_generated_image(std::filesystem::path folder, std::string source,
                                                            std::string provider_url) {
    // The extension comes from the data URL's declared type or the server's Content-Type, not from
    // the bytes.
    auto image = co_await decode_image_source(std::move(source), std::move(provider_url));
    co_return co_await save_image_bytes(std::move(folder), std::move(image.bytes), std::move(image.media_type));
}

}  // namespace generated_image

void GeneratedImagePush::push(const AiRunContext& ctx, const GeneratedImage& image,
                              std::optional<std::string> job_chat) const {
    if (!ctx.flags.push_text) return;
    // The chat found for the request wins over job_chat, which counts only when the request is no
    // longer known.
    auto chat_id = sessions_->chat_id(ctx.req_id);
    if (!chat_id) chat_id = std::move(job_chat);
    if (!chat_id) return;
    RespAgentImage event;
    event.head.req_id = ctx.req_id;
    event.run_id = ctx.run_id;
    event.path = image.path;
    event.media_type = image.media_type;
    agent_->handler_agent_event(RespEventAgent::image(std::move(event)), std::move(*chat_id));
}

VELMORA_COMPONENT(GeneratedImagePush, 200, [](AppRegistry& app) {
    return std::make_shared<GeneratedImagePush>(app.require<AgentService>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
