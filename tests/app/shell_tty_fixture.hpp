// Commands in an interactive terminal over the local command tool's room:
// "shell_exec" with tty=true opens a real PTY filed in the terminal hub, the
// npm socket.io client plays the terminal view (attach by process id, screen
// reports answered to the server's requests), and "shell_process_write"
// types into it through the approval gate.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "ai/tools/shell/local_shell_tty.hpp"
#include "ai/tools/shell/tool_shell_process_write.hpp"
#include "base/dao/dao_session_record.hpp"
#include "local_shell_fixture.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/service/service_shell.hpp"
#include "platform/web/ws/handle/handle_shell.hpp"
#include "support/log_capture.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {

class Tty : public LocalShell {
protected:
    void SetUp() override {
        LocalShell::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto records = std::make_shared<SessionRecordService>(started_app_config(), started<SessionRecordDao>());
        handle = std::make_shared<HandleShell>(ws, hub, records, std::make_shared<ShellService>(ws, native_shell_platform()));
        run_async(handle->start());
        tty = std::make_shared<LocalShellTty>(daemon, hub, registry);
        tty->set_timing(TtyTiming{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)});
        ToolLocalShell::Parts p{wake,   manager,  config, daemon, done,     std::make_shared<ToolSupervisePush>(agents, sessions),
                                chunks, registry, flow,   gate,   sessions, tty};
        shell = std::make_shared<ToolLocalShell>(std::move(p));
        write = std::make_shared<ToolShellProcessWrite>(manager, tty, gate, registry, sessions);
        // Built once, as a run builds its tools: a call does not rebuild the schema.
        write_tool.emplace(write->as_kiln_tool(nullptr));
    }
    void TearDown() override {
        stop_answering = true;
        if (answering.joinable()) answering.join();
        LocalShell::TearDown();
    }

    std::future<kiln_agent::ToolOutcome> start_tty(const std::shared_ptr<AiRunContext>& run, const std::string& command,
                                                   const std::string& call_id = "call-1") {
        return std::async(std::launch::async, [this, run, command, call_id] {
            return call(run, {{"command", command}, {"tty", true}}, call_id);
        });
    }
    static kiln_agent::ToolOutcome outcome_of(std::future<kiln_agent::ToolOutcome>& f) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the call never returned";
            return kiln_agent::ToolOutcome::success(kiln_core::ToolOutput::text("never returned"));
        }
        return f.get();
    }
    // The process id of the first terminal row the panel shows.
    std::string terminal_row() {
        std::string id;
        eventually([&] {
            for (const auto& c : of_type(75)) {
                for (const auto& r : c["daemons"]) {
                    if (r["tty"] == true) id = r["processId"];
                }
            }
            return !id.empty();
        }, std::chrono::seconds(20));
        return id;
    }
    // Attaches the client's terminal view "view-1" to the process.
    void attach(const std::string& process_id) {
        client->emit(term_msg(0, "view-1", json{{"shellId", ""}, {"size", term_size(40, 120)}, {"attachProcessId", process_id}}));
        ASSERT_TRUE(client->wait_msg(0, "view-1", std::chrono::seconds(20))) << "the view never opened";
    }
    // Answers every screen request of the view with `screen` (from `from_now` on).
    void answer_screens(std::string screen) {
        answering = std::thread([this, screen] {
            std::size_t answered = 0;
            while (!stop_answering) {
                std::size_t asked = 0;
                for (const auto& l : client->lines()) {
                    if (l.contains("msg") && l["msg"]["type"] == 5 && l["msg"]["session_id"] == "view-1") ++asked;
                }
                for (; answered < asked; ++answered) {
                    client->emit(term_msg(4, "view-1", json{{"text", screen}, {"cursorRow", 0}, {"cursorCol", 0}}));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    std::string screen_requests() {
        std::size_t n = 0;
        for (const auto& l : client->lines()) {
            if (l.contains("msg") && l["msg"]["type"] == 5) ++n;
        }
        return std::to_string(n);
    }

    kiln_agent::ToolOutcome write_call(const std::shared_ptr<AiRunContext>& run, json args,
                                       const std::string& call_id = "w-1") {
        if (call_id != "" && !args.contains("__internal_call_id")) args["__internal_call_id"] = call_id;
        kiln_agent::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        return run_async(write_tool->execute(args.dump(), ctx));
    }
    std::string error_of(const kiln_agent::ToolOutcome& out) { return out.error ? std::string(out.error->what()) : ""; }

    std::shared_ptr<ShellSessionHub> hub = std::make_shared<ShellSessionHub>();
    std::shared_ptr<HandleShell> handle;
    std::shared_ptr<LocalShellTty> tty;
    std::shared_ptr<ToolShellProcessWrite> write;
    std::optional<kiln_agent::DynamicTool> write_tool;
    std::thread answering;
    std::atomic<bool> stop_answering{false};
    LogCapture logs;
};

}  // namespace velmora::test
