// "sftp_fs" and "ftp_fs": one file-system operation (list, rename, delete,
// create, and over SFTP chmod) on one registered device, over the request's
// pooled client of the device. Writing operations pass the approval gate
// first; the client is borrowed only after an allow. One template serves
// both; the table of their differences is the traits type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ai/tools/remote/fs_ops.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AgentRemoteClientPool;
class ToolConflictManager;
class ToolManager;

struct SftpFsTraits {
    static constexpr std::string_view kName = "sftp_fs";
    static constexpr std::string_view kComponent = "ToolSftpFs";
    static constexpr std::int16_t kId = 74;
    static constexpr std::int8_t kKind = 1;
    static constexpr bool kAllowChmod = true;
};

struct FtpFsTraits {
    static constexpr std::string_view kName = "ftp_fs";
    static constexpr std::string_view kComponent = "ToolFtpFs";
    static constexpr std::int16_t kId = 75;
    static constexpr std::int8_t kKind = 3;
    static constexpr bool kAllowChmod = false;
};

template <class Traits>
class ToolRemoteFs : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = Traits::kName;
    using Args = ToolFsArgs;

    ToolRemoteFs(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolConflictManager> gate,
                 std::shared_ptr<const AgentRemoteClientPool> pool)
        : manager_(std::move(manager)), gate_(std::move(gate)), pool_(std::move(pool)) {}

    std::string_view name() const override { return Traits::kComponent; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return Traits::kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const AgentRemoteClientPool> pool_;
};

using ToolSftpFs = ToolRemoteFs<SftpFsTraits>;
using ToolFtpFs = ToolRemoteFs<FtpFsTraits>;
extern template class ToolRemoteFs<SftpFsTraits>;
extern template class ToolRemoteFs<FtpFsTraits>;

}  // namespace velmora
