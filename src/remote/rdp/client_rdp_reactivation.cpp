// Changes of a running session from the server's side: a new Demand Active
// and a Server Redirection.
#include <spdlog/spdlog.h>

#include "remote/rdp/client_rdp.hpp"

namespace velmora::rdp {

Task<void> ReaderContext::reactivate(ReadCursor&) {
    fail(RdpError::Protocol, "unexpected PDU during session: 0x{:02x}", 0x01);
    co_return;
}

Task<void> ClientRdp::redirect(Redirection redirection) {
    spdlog::warn("[rdp] rdp 会话重定向失败: {}",
                 fmt::format("redirection to session 0x{:08x} is not followed", redirection.session_id));
    co_await close();
}

}  // namespace velmora::rdp
