#include "core/entity/row_id.hpp"

#if __has_include("core/id_factory.hpp")
#include "core/id_factory.hpp"

namespace velmora::entity {
std::string new_row_id() { return id_factory::uuid(); }
}  // namespace velmora::entity
#else
#include <openssl/rand.h>

#include "core/error.hpp"

namespace velmora::entity {
// Stand-in until the shared id factory is available.
std::string new_row_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) fatal("random source failed");
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    out.resize(21);
    return out;
}
}  // namespace velmora::entity
#endif
