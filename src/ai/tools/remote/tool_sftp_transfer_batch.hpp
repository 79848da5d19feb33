// "sftp_transfer_batch" and "ftp_transfer_batch": one local file or folder
// uploaded into the same remote folder of up to 50 devices, or the same
// remote entry downloaded from each into a local folder (a subfolder per
// device when there are several), after one approval for the batch. At most
// four devices copy at once, each through the transfer engine with its
// progress pushed live; every device answers one row. One template serves
// both; the traits type holds their differences.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AgentRemoteClientPool;
class ChatSessionCacheManager;
class DeviceService;
class HandleSftp;
class ToolCallChunkPush;
class ToolConflictManager;
class ToolManager;
struct TransferCoreHooks;

struct ToolSftpTransferBatchArgs {
    std::string local_path;
    std::string remote_path;
    std::vector<std::string> device_ids;
    bool force_overwrite = false;
    std::int16_t direction = 0;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

// The same record under the FTP tool's own name (its decoding errors name it).
struct ToolFtpTransferBatchArgs {
    std::string local_path;
    std::string remote_path;
    std::vector<std::string> device_ids;
    bool force_overwrite = false;
    std::int16_t direction = 0;
    std::optional<std::string> internal_call_id;
};

struct SftpTransferTraits {
    using Args = ToolSftpTransferBatchArgs;
    static constexpr std::string_view kName = "sftp_transfer_batch";
    static constexpr std::string_view kComponent = "ToolSftpTransferBatch";
    static constexpr std::int16_t kId = 59;
    static constexpr std::int8_t kKind = 1;
    static constexpr bool kFtp = false;
};

struct FtpTransferTraits {
    using Args = ToolFtpTransferBatchArgs;
    static constexpr std::string_view kName = "ftp_transfer_batch";
    static constexpr std::string_view kComponent = "ToolFtpTransferBatch";
    static constexpr std::int16_t kId = 73;
    static constexpr std::int8_t kKind = 3;
    static constexpr bool kFtp = true;
};

// The folder of one device's download under `base`: the device name with
// every ASCII character other than letters, digits, "-", "." and "_" made
// "_"; the device id when that leaves nothing but "_" or only dots. Created
// with its parents; "create {path}: {reason}" on failure.
std::string device_download_dir(std::string_view base, std::string_view device_name, std::string_view device_id);

template <class Traits>
class ToolTransferBatch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = Traits::kName;
    static constexpr std::size_t kConcurrency = 4;
    using Args = typename Traits::Args;

    struct Parts {
        std::shared_ptr<const HandleSftp> files;
        std::shared_ptr<ToolManager> manager;
        std::shared_ptr<DeviceService> devices;
        std::shared_ptr<const ToolCallDonePush> done;
        std::shared_ptr<const ToolCallChunkPush> chunks;
        std::shared_ptr<const ToolConflictManager> gate;
        std::shared_ptr<const AgentRemoteClientPool> pool;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
    };

    explicit ToolTransferBatch(Parts parts) : p_(std::move(parts)) {}

    std::string_view name() const override { return Traits::kComponent; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return Traits::kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    const Parts& parts() const { return p_; }

private:
    Parts p_;
};

using ToolSftpTransferBatch = ToolTransferBatch<SftpTransferTraits>;
using ToolFtpTransferBatch = ToolTransferBatch<FtpTransferTraits>;
extern template class ToolTransferBatch<SftpTransferTraits>;
extern template class ToolTransferBatch<FtpTransferTraits>;

}  // namespace velmora
