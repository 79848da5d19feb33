// The assistant's remote file tools over the device tools' set-up: the
// file-change rows, the file read, file system, edit and transfer tools, the
// SFTP handle the transfers report through, and the asyncssh peer.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ai/service/service_ai_file_change.hpp"
#include "ai/tool_support.hpp"
#include "ai/tools/remote/tool_sftp_file_read.hpp"
#include "ai/tools/remote/tool_sftp_fs.hpp"
#include "ai/tools/remote/tool_sftp_search_replace.hpp"
#include "ai/tools/remote/tool_sftp_transfer_batch.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_ai_file_change.hpp"
#include "core/entity/term_base.hpp"
#include "device_tools_fixture.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "remote/ftp_peers.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

// Sets up the remote file tools on one shared client pool, approval gate and tool manager, so that
// tools serving the same request can share a login. A test registers devices with ssh_device(),
// peer_device(), ftp_device() or stranger(), opens a run context and calls now() or asked_then();
// both go through go() with a fresh call id and wait for the outcome. SftpPeer supplies a second
// kind of server whose files lie in a local folder, which put() and slurp() fill and read
// directly. SetUp builds the parts in order of need: the later tools take the earlier objects.
inline void put(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as "", the same as an empty one, so tests for which the
// difference matters check that the file exists as well.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The asyncssh peer serving `root` as "/": any key logs in; its folder
// "evil" lists a child "../evil", and writes to "fail…" files fail once
// 100000 bytes are written.
class SftpPeer {
public:
    explicit SftpPeer(const std::filesystem::path& root) {
        std::filesystem::create_directories(root);
        const auto script = (std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/peers/sftp_peer.py").string();
        peer_ = std::make_unique<ProcessPeer>(std::vector<std::string>{"/usr/bin/python3", script, root.string()});
        auto line = peer_->first_line(std::chrono::seconds(20));
        if (line.rfind("PORT ", 0) != 0) return;
        // The peer's first line has the form "PORT 40213 abc". The search starts at index 5,
        // behind "PORT ", and finds the space at 10; the port is the five characters between, the
        // fingerprint everything from index 11. For any other first line the port stays 0 and ok()
        // is false.
        auto space = line.find(' ', 5);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5, space - 5)));
        fingerprint_ = line.substr(space + 1);
    }
    static bool available() {
        return std::system("/usr/bin/python3 -c 'import asyncssh' >/dev/null 2>&1") == 0;
    }
    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string& fingerprint() const { return fingerprint_; }

private:
    std::unique_ptr<ProcessPeer> peer_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
};

class RemoteFileTools : public DeviceTools {
protected:
    void SetUp() override {
        DeviceTools::SetUp();
        // A skip or fatal failure inside the base SetUp returns only from that function, so it has
        // to be looked for here before `app`, `pool` and the other base members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        work = std::filesystem::path(tmp.path) / "work";
        std::filesystem::create_directories(work);
        ftp_configs = app.require<ConfigFtpService>();
        manager = std::make_shared<ToolManager>();
        // The lambda below captures this copy instead of the fixture, so the service keeps the
        // pool alive by itself and hands it out as const.
        auto p = pool;
        changes = std::make_shared<AiFileChangeService>(ws, started<AiFileChangeDao>(), manager, sessions,
                                                        [p] { return std::shared_ptr<const AgentRemoteClientPool>(p); });
        read_tool = std::make_shared<ToolSftpFileRead>(manager, pool);
        sftp_fs = std::make_shared<ToolSftpFs>(manager, gate, pool);
        ftp_fs = std::make_shared<ToolFtpFs>(manager, gate, pool);
        replace = std::make_shared<ToolSftpSearchReplace>(manager, gate, pool, changes);
        files = std::make_shared<HandleSftp>(ws, std::make_shared<SftpService>(ws), nullptr, nullptr, nullptr);
        sftp_batch = std::make_shared<ToolSftpTransferBatch>(
            ToolSftpTransferBatch::Parts{files, manager, devices, done, chunks, gate, pool, sessions});
        ftp_batch = std::make_shared<ToolFtpTransferBatch>(
            ToolFtpTransferBatch::Parts{files, manager, devices, done, chunks, gate, pool, sessions});
    }
    void TearDown() override {
        TestCerts::discard();
        DeviceTools::TearDown();
    }

    std::string ftp_device(std::uint16_t port, const std::string& name, std::int16_t security = 0) {
        // The device and its FTP settings are two rows joined by the same id. A device made with
        // bare() alone has no settings and fails with "ftp open config_ftp not found". A
        // `security` of 0 is plain FTP; the tests pass 1 for explicit FTPS.
        auto id = bare(name);
        auto cfg = entity::config_ftp::make_default();
        entity::ConfigTermBase base;
        base.port = port;
        base.username = "tester";
        base.password = "s3cret";
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = id;
        cfg.security = security;
        run(ftp_configs->insert(std::move(cfg)));
        return id;
    }
    // A device whose host key nobody trusted: sshd reached as "localhost".
    std::string stranger(const Sshd& sshd) {
        auto id = ssh_device(sshd, "stranger", false);
        auto row = run(devices->find_by_id(id));
        auto copy = row->get();
        // Only the host changes; port and key still fit, so the host key is what the open fails
        // on.
        copy.host = "localhost";
        run(devices->update(std::move(copy)));
        return id;
    }

    // The call running with its call id set and registered, as the run does.
    template <class Tool>
    std::future<Outcome> go(std::shared_ptr<Tool> tool, std::shared_ptr<AiRunContext> ctx, json args,
                            const std::string& call_id) {
        args["__internal_call_id"] = call_id;
        return start_call(tool, ctx, args.dump(), call_id);
    }
    // A call that must not be asked about.
    template <class Tool>
    Outcome now(std::shared_ptr<Tool> tool, std::shared_ptr<AiRunContext> ctx, json args) {
        // The id is "n" plus the raised counter, so a test can rebuild it right after the call to
        // look up what was delivered for it.
        auto f = go(tool, ctx, std::move(args), "n" + std::to_string(++calls));
        return finish(f);
    }
    // A call answered with `code` once asked; "not asked" when no question came.
    template <class Tool>
    Outcome asked_then(std::shared_ptr<Tool> tool, std::shared_ptr<AiRunContext> ctx, json args,
                       AgentAnswerCode code = AgentAnswerCode::Allow) {
        const std::string id = "q" + std::to_string(++calls);
        auto f = go(tool, ctx, std::move(args), id);
        if (!answer_when_asked(id, code)) return {"not asked", std::nullopt};
        return finish(f);
    }
    static std::vector<std::pair<std::string, std::string>> sections(const Outcome& o) {
        std::vector<std::pair<std::string, std::string>> out;
        if (o.items)
            for (const auto& i : *o.items) out.emplace_back(i.title.value_or(""), i.text);
        return out;
    }
    std::size_t asked_count() {
        // Counts messages of type 62, leaving out those marked autoAllowed; without the mark a
        // message counts as a question. They arrive at the client asynchronously, so an expected
        // rise is polled for.
        std::size_t n = 0;
        for (const auto& l : client->lines()) {
            if (l.contains("msg") && l["msg"]["type"] == 62 &&
                !l["msg"]["payload"]["context"].value("autoAllowed", false)) {
                ++n;
            }
        }
        return n;
    }
    std::string rows(const std::string& where = "1") { return count("ai_file_change", where); }
    // A device on the asyncssh peer, with a key of its own.
    std::string peer_device(const SftpPeer& peer, const std::string& name) {
        const auto key = std::filesystem::path(tmp.path) / ("key-" + name);
        if (!std::filesystem::exists(key)) make_key(key);
        return ssh_device_at(peer.port(), "tester", slurp(key), name, peer.fingerprint());
    }
    std::string revert(const std::string& device, const std::string& path, const std::string& chat = "chat-1") {
        try {
            run_async(changes->revert(chat, device, path));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "ok";
    }

    // Members are destroyed in reverse order, so the scratch folder, declared first, outlives the
    // tools declared after it.
    ScratchDir tmp;
    std::filesystem::path work;
    std::shared_ptr<ConfigFtpService> ftp_configs;
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<AiFileChangeService> changes;
    std::shared_ptr<ToolSftpFileRead> read_tool;
    std::shared_ptr<ToolSftpFs> sftp_fs;
    std::shared_ptr<ToolFtpFs> ftp_fs;
    std::shared_ptr<ToolSftpSearchReplace> replace;
    std::shared_ptr<HandleSftp> files;
    std::shared_ptr<ToolSftpTransferBatch> sftp_batch;
    std::shared_ptr<ToolFtpTransferBatch> ftp_batch;
    int calls = 0;
};

}  // namespace velmora::test
