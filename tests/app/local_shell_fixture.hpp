// The local command tool and its process tools over the approval gate's room:
// real /bin/sh children, the settings row naming the shell, the process
// registry, the live pushes seen by the npm socket.io client in "chat-1", and
// the scripted model peer as the session's light model for the supervisor.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <string>
#include <vector>

#include "ai/flow/flow_shell_supervise.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/tool_local_shell.hpp"
#include "ai/tools/shell/tool_shell_process.hpp"
#include "ai/tools/tool_manager.hpp"
#include "approval_fixture.hpp"
#include "base/dao/dao_config.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"

namespace velmora::test {

// The supervisor's preamble opens with this.
inline constexpr const char* kSuperviseKey = "你是本地命令的执行监督员";

// A whole (not streamed) chat-completions answer with this message.
inline Transcript completion_answer(nlohmann::json message, std::string finish = "stop") {
    // The extra pair of braces around the choice matters: it makes "choices" an array with one
    // object, where one level fewer would make it an object.
    nlohmann::json body = {{"id", "c1"},
                           {"object", "chat.completion"},
                           {"created", 1},
                           {"model", "m"},
                           {"choices", {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}}},
                           {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    return status_answer(200, body.dump());
}
inline Transcript text_answer(std::string text) {
    return completion_answer({{"role", "assistant"}, {"content", std::move(text)}});
}
// The prose goes both before and after the decision, so a reader has to find the JSON inside the
// text. Prose "ok " with {"a":1} gives ok {"a":1}ok , and no prose gives the bare object.
inline Transcript decision_answer(const nlohmann::json& decision, std::string prose = "") {
    return text_answer(prose + decision.dump() + prose);
}
// The arguments travel as a string holding JSON, not as a nested object, which is the
// chat-completions format. Content is null and the finish reason is "tool_calls" instead of
// "stop".
inline Transcript tool_call_answer(std::string id, std::string name, const nlohmann::json& args) {
    return completion_answer({{"role", "assistant"},
                              {"content", nullptr},
                              {"tool_calls",
                               {{{"id", std::move(id)},
                                 {"type", "function"},
                                 {"function", {{"name", std::move(name)}, {"arguments", args.dump()}}}}}}},
                             "tool_calls");
}

// Wires the command tool and the three process tools to one shared registry, session store and
// wake bus, so a process started through one of them is visible to the others. Tests either run
// the tool with call() or place a child in the registry with spawn(), then read the pushes from
// the client's lines.
class LocalShell : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so without
        // this check the lines below would use members that were never set.
        if (IsSkipped() || HasFatalFailure()) return;
        // Names the shell in the stored settings, under the same id that sh_context() uses for
        // children spawned directly.
        run(config->mutate([](entity::config::Model& m) { m.local_shell_id = "linux.sh"; }));
        registry = std::make_shared<LocalShellRegistry>();
        // Lets the done push ask the registry for a command's status by chat and call id. The
        // registry is captured by shared pointer, so the callback keeps it alive.
        done->add_status_source({[r = registry](const std::string& chat, const std::string& call) {
                                     return r->event_status_by_call_id(chat, call);
                                 },
                                 {}});
        chunks = std::make_shared<ToolCallChunkPush>(agents, sessions);
        wake = std::make_shared<WakeBus>(sessions);
        daemon = std::make_shared<ShellDaemonPush>(wake, ws, registry);
        manager = std::make_shared<ToolManager>();
        list = std::make_shared<ToolShellProcessList>(manager, registry, sessions);
        log_tool = std::make_shared<ToolShellProcessLog>(manager, chunks, registry, sessions);
        kill = std::make_shared<ToolShellProcessKill>(wake, manager, registry, sessions);
        // The supervisor works with the same list, log and kill objects as the tests, and so on
        // the same registry.
        auto supervise = std::make_shared<AgentSupervise>(std::make_shared<ShellProcessToolSet>(list, log_tool, kill));
        flow = std::make_shared<FlowShellSupervise>(supervise, sessions);
        // These are matched to the members of Parts by position, so their order has to follow that
        // struct.
        ToolLocalShell::Parts p{wake,     manager, config, daemon,   done,    std::make_shared<ToolSupervisePush>(agents, sessions),
                                chunks,   registry, flow,  gate,     sessions};
        shell = std::make_shared<ToolLocalShell>(std::move(p));
        marker = dir / "marker";
    }
    void TearDown() override {
        // No child of a test outlives it.
        for (const auto& chat : {"chat-1", "chat-2"}) {
            // The registry is still null when SetUp stopped early. Releasing comes before the
            // base's TearDown, while what the base set up still exists.
            if (registry) registry->release(chat);
        }
        ApprovalGate::TearDown();
    }

    // The tool as the main agent runs it, with its done push.
    kiln_agent::ToolOutcome call(const std::shared_ptr<AiRunContext>& run, nlohmann::json args,
                                 const std::string& call_id = "call-1", bool with_token = true) {
        // The token is stored under request, run and call id. Passing false lets a test register
        // its own token beforehand or try a call without one.
        if (with_token) sessions->insert_tool_cancel(run->req_id, run->run_id, call_id);
        sessions->set_tool_id(run->req_id, call_id, "shell_exec");
        // An id already in the arguments wins over the parameter, and an empty call_id adds none,
        // which leaves the tool without its internal id.
        if (!args.contains("__internal_call_id") && call_id != "") args["__internal_call_id"] = call_id;
        kiln_agent::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        const auto tool = shell->as_kiln_tool(done);
        return run_async(tool.execute(args.dump(), ctx));
    }
    // What the model reads of an outcome.
    static std::string model_text(const kiln_agent::ToolOutcome& out) {
        // Joins the text parts with nothing between them and skips parts of other kinds, so an
        // outcome without text reads as an empty string.
        std::string text;
        for (const auto& part : out.model_content()) {
            if (const auto* t = std::get_if<kiln_core::Text>(&part)) text += t->text;
        }
        return text;
    }

    // The payload contexts of one event type for one call, in arrival order.
    std::vector<nlohmann::json> of_call(int type, const std::string& call_id) {
        std::vector<nlohmann::json> out;
        for (const auto& l : client->lines()) {
            if (!l.contains("msg") || l["msg"]["type"] != type) continue;
            const auto& c = l["msg"]["payload"]["context"];
            // A context without a callId counts as having an empty one, so it is left out whenever
            // a real id is asked for.
            if (c.value("callId", "") == call_id) out.push_back(c);
        }
        return out;
    }
    std::vector<nlohmann::json> of_type(int type) {
        std::vector<nlohmann::json> out;
        for (const auto& l : client->lines()) {
            if (l.contains("msg") && l["msg"]["type"] == type) out.push_back(l["msg"]["payload"]["context"]);
        }
        return out;
    }
    std::string deltas(const std::string& call_id) {
        std::string text;
        // Type 70 carries output in pieces; joined in arrival order, "a" and "b" read as "ab".
        for (const auto& c : of_call(70, call_id)) text += c["delta"].get<std::string>();
        return text;
    }

    // A real child in the registry under `chat`, its output kept as the command tool keeps it.
    ShellProcessEntry spawn(const std::string& command, std::string chat = "chat-1", std::string call_id = "call-x",
                            bool resident = false) {
        return start_entry(command, std::move(chat), std::move(call_id), resident);
    }
    ShellProcessEntry start_entry(const std::string& command, std::string chat, std::string call_id, bool resident) {
        // Made before the child starts, so output that arrives at once has somewhere to go. The
        // callback and the entry share ownership of it, and the callback locks the buffer's mutex
        // for each append.
        auto output = std::make_shared<OutputBuffer>(ShellProcessEntry::kOutputCap);
        auto keep = [output](std::string chunk) -> boost::asio::awaitable<void> {
            std::lock_guard lock(output->mu);
            output->append(chunk);
            co_return;
        };
        ShellProcessEntry entry(ClientShell::spawn(sh_context(), command, keep));
        entry.chat_id = std::move(chat);
        entry.call_id = std::move(call_id);
        entry.command = command;
        entry.shell_id = "linux.sh";
        entry.process_id = id_factory::uuid();
        entry.output_buf = output;
        entry.started_ms = time_util::now_millis();
        entry.resident->store(resident);
        // Inserted last, when the ids, command, output buffer and start time are filled in, so a
        // lookup never meets a half-filled entry.
        registry->insert(entry);
        return entry;
    }
    static Shared<ConfigShell> sh_context() {
        ConfigShell cfg;
        cfg.shell_descr.shell_id = "linux.sh";
        cfg.shell_descr.exe = "/bin/sh";
        return Shared<ConfigShell>(std::move(cfg));
    }
    // Waits up to ten seconds for the child to end and gives false if it is still running then.
    static bool ended(const ShellProcessEntry& e) {
        return eventually([&] { return !e.running(); }, std::chrono::seconds(10));
    }
    static std::string output_of(const ShellProcessEntry& e) { return e.output(); }

    std::shared_ptr<LocalShellRegistry> registry;
    std::shared_ptr<ToolCallChunkPush> chunks;
    std::shared_ptr<WakeBus> wake;
    std::shared_ptr<ShellDaemonPush> daemon;
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<ToolShellProcessList> list;
    std::shared_ptr<ToolShellProcessLog> log_tool;
    std::shared_ptr<ToolShellProcessKill> kill;
    std::shared_ptr<FlowShellSupervise> flow;
    std::shared_ptr<ToolLocalShell> shell;
    std::filesystem::path marker;
};

}  // namespace velmora::test
