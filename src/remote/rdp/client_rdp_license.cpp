#include "remote/rdp/client_rdp_license.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/id_factory.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/core/security.hpp"

namespace velmora::rdp::client_rdp_license {

namespace {

std::string quoted(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Two connections may finish their licensing at once; their writes are serialised.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

std::filesystem::path license_path(std::string_view client_name) {
    std::filesystem::path dir;
    try {
        dir = data_dir::from_env();
    } catch (const std::exception& e) {
        fail(RdpError::Protocol, "{}", e.what());
    }
    auto digest = security::sha1({ByteView(reinterpret_cast<const std::uint8_t*>(client_name.data()), client_name.size())});
    std::string hex;
    for (auto b : digest) hex += fmt::format("{:02x}", b);
    return dir / "rdp" / "licenses" / (hex + ".cal");
}

std::optional<Bytes> load(std::string_view client_name) {
    auto path = license_path(client_name);
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(RdpError::Protocol, "failed to read license file {}: {}", quoted(path), std::strerror(errno));
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail(RdpError::Protocol, "failed to read license file {}: {}", quoted(path), "read error");
    return out;
}

void store(std::string_view client_name, ByteView license) {
    auto path = license_path(client_name);
    auto parent = path.parent_path();
    if (parent.empty()) fail(RdpError::Protocol, "license file path has no parent directory: {}", quoted(path));
    std::lock_guard lock(store_lock());
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) fail(RdpError::Protocol, "failed to create license directory {}: {}", quoted(parent), ec.message());
    // A name of its own per write, so no two writers share a temporary file.
    auto tmp = path;
    tmp.replace_extension("cal.new." + id_factory::uuid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(license.data()), std::streamsize(license.size()));
        if (out) out.flush();
        if (!out) {
            std::filesystem::remove(tmp, ec);
            fail(RdpError::Protocol, "failed to write license file {}: {}", quoted(tmp), std::strerror(errno));
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // Each write has its own temporary name, so a leftover would never be reused.
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        fail(RdpError::Protocol, "failed to commit license file {}: {}", quoted(path), ec.message());
    }
}

}  // namespace velmora::rdp::client_rdp_license
