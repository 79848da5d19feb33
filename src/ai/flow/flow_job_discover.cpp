/*
 * Runs AI explorations of monitored devices in the background. start_discover checks the request,
 * creates a chat and a row, registers the run, takes a place in line and spawns run_task; that
 * waits in execute for a permit, lets the agent work, then writes the status and, on success, the
 * device profile. Copies of the flow share one registry, through which cancel and running_discover
 * find a run. start() has to come first: it creates the gate that hands out permits, and a run
 * started without it ends as failed.
 */
#include "ai/flow/flow_job_discover.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <deque>
#include <map>

#include "ai/agent/agent_base.hpp"
#include "ai/agent/ai_tool_id.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/flow/os_label.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_job_discover.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/task/task_session.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_config_snmp.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_config_telnet.hpp"

namespace velmora {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

// The placeholders have to match the keys filled in by build_prompt.
constexpr std::string_view kPromptTemplate =
    "[待探索设备]\n"
    "名称：{{device_name}}\n"
    "device_id：{{device_id}}\n"
    "host：{{device_host}}\n"
    "系统：{{device_os}}\n"
    "可用协议：{{device_protocol}}\n"
    "\n"
    "[已有指标]\n"
    "{{exist_indicators}}\n"
    "\n"
    "[已有档案]\n"
    "{{device_profile}}\n"
    "\n"
    "请按系统提示的方式探索这台设备，把值得长期监控的指标用 job_indicator_draft 提交上来。\n";
// These three stand in for an empty section, so the model reads that nothing is there instead of a
// blank.
constexpr std::string_view kNoProfile = "（还没有档案，这次总结就是第一版）";
constexpr std::string_view kNoIndicators = "（这台设备还没有任何指标）";
constexpr std::string_view kNoProtocol =
    "这台设备没有配置任何登录/采集协议（ssh/telnet 端口为 0、snmp 未启用），只能做 icmp 连通性探测";

[[noreturn]] void biz(ResultCode code) { throw to_error(code); }

// Port 0 marks a protocol as not set up.
bool term_port_set(const nlohmann::json& base) {
    try {
        return entity::decode_term_base(base).port != 0;
    } catch (const std::exception&) {
        return false;  // unreadable settings count as none
    }
}

}  // namespace

// ---- slots

class DiscoverSlots {
public:
    // With 0 permits no run would ever get its turn; start() passes at least 1.
    explicit DiscoverSlots(std::size_t permits) : free_(permits) {}

    // Held while alive.
    class Permit {
    public:
        explicit Permit(std::shared_ptr<DiscoverSlots> slots) : slots_(std::move(slots)) {}
        // Declaring the move also rules out copies, and a moved-from permit holds a null pointer,
        // so the destructor gives each permit back once.
        Permit(Permit&&) = default;
        ~Permit() {
            if (slots_) slots_->release();
        }

    private:
        std::shared_ptr<DiscoverSlots> slots_;
    };

    // A place in line, taken when the run is started: slots go in start order,
    // however the runs' tasks are scheduled.
    static std::shared_ptr<DiscoverPlace> join(std::shared_ptr<DiscoverSlots> self);

    // Waits for the place's turn and a free permit; 40057 once `cancel` fires first.
    static asio::awaitable<Permit> acquire(std::shared_ptr<DiscoverPlace> place, CancelToken cancel);

private:
    // Wakes all the waiters, not one: each tests again, and only the one at the front may go.
    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        changed_.notify_all();
    }

    // Out of line without a permit: the next may be first now.
    void leave(const std::shared_ptr<int>& ticket) {
        // Leaving twice is harmless: a ticket that acquire has already taken out, or that left on
        // cancel, is not found, and nobody is woken.
        bool left = false;
        {
            std::lock_guard lock(mu_);
            left = std::erase(queue_, ticket) > 0;
        }
        if (left) changed_.notify_all();
    }

    // The place's destructor calls the private leave().
    friend class DiscoverPlace;

    // Guards free_ and queue_; changed_ is notified after it is released.
    std::mutex mu_;
    std::size_t free_;
    // Tickets are told apart by their pointer; the int's value is never read.
    std::deque<std::shared_ptr<int>> queue_;
    Notify changed_;
};

// Ties a ticket's stay in the queue to an object's lifetime. A copy would take the ticket out when
// the first of the two died, hence no copying.
class DiscoverPlace {
public:
    DiscoverPlace(std::shared_ptr<DiscoverSlots> slots, std::shared_ptr<int> ticket)
        : slots(std::move(slots)), ticket(std::move(ticket)) {}
    DiscoverPlace(const DiscoverPlace&) = delete;
    DiscoverPlace& operator=(const DiscoverPlace&) = delete;
    // A run that ends before its turn gives its place up.
    ~DiscoverPlace() { slots->leave(ticket); }

    const std::shared_ptr<DiscoverSlots> slots;
    const std::shared_ptr<int> ticket;
};

// Queues the ticket before returning, without suspending, so the caller's order of calls is the
// order in line.
std::shared_ptr<DiscoverPlace> DiscoverSlots::join(std::shared_ptr<DiscoverSlots> self) {
    auto ticket = std::make_shared<int>(0);
    {
        std::lock_guard lock(self->mu_);
        self->queue_.push_back(ticket);
    }
    return std::make_shared<DiscoverPlace>(std::move(self), std::move(ticket));
}

asio::awaitable<DiscoverSlots::Permit> DiscoverSlots::acquire(std::shared_ptr<DiscoverPlace> place,
                                                              CancelToken cancel) {
    using namespace velmora::race_ops;
    // References into `place`, which this coroutine's frame keeps alive until it ends.
    const auto& self = place->slots;
    const auto& ticket = place->ticket;
    for (;;) {
        // Subscribed before the state is tested: a release or a cancel between the test and the
        // wait would otherwise go unnoticed and leave the run asleep.
        auto changed = self->changed_.subscribe();
        auto cancelled = cancel.subscribe();
        {
            std::lock_guard lock(self->mu_);
            // The queue cannot be empty here, as this ticket stays in it until it is popped below
            // or leaves. With 2 permits and runs A, B and C, A and B pass; C is then at the front
            // but finds free_ at 0 and waits until one of them returns its permit.
            if (self->queue_.front() == ticket && self->free_ > 0) {
                self->queue_.pop_front();
                --self->free_;
                break;
            }
        }
        if (cancel.is_cancelled()) {
            // Gives up the place before throwing, so the runs behind can move up at once.
            self->leave(ticket);
            biz(ResultCode::DiscoveryCancelled);
        }
        auto wait_changed = changed.wait();
        auto wait_cancelled = cancelled.wait();
        // Either wake-up only leads to another round, with fresh subscriptions and both conditions
        // tested again.
        co_await (std::move(wait_changed) || std::move(wait_cancelled));
    }
    // The next in line may find a free permit too.
    self->changed_.notify_all();
    // The permit takes its own share of the slots, as `self` goes away together with the place.
    co_return Permit(self);
}

// ---- registry

struct FlowJobDiscover::Run {
    std::string discover_id;
    std::string job_device_id;
    CancelToken cancel;
    // Guards req_id alone; the other fields are set before the run enters the registry.
    std::mutex mu;
    // Empty while the run waits for its permit and until its session is open.
    std::optional<std::string> req_id;
};

struct FlowJobDiscover::Registry {
    // Guards both maps. The gate is atomic and is read without it.
    std::mutex mu;
    // A run's entry is what makes its device count as busy: it is added before the task is spawned
    // and erased as the task's last step.
    std::map<std::string, std::shared_ptr<Run>> runs;  // chat id -> run
    std::map<std::string, std::string> req_index;       // request id -> chat id
    std::atomic<std::shared_ptr<DiscoverSlots>> gate;

    // Returns a share of the run, so the caller can go on using it after the task has erased the
    // entry.
    std::shared_ptr<Run> run_of(const std::string& chat_id) {
        std::lock_guard lock(mu);
        auto it = runs.find(chat_id);
        return it == runs.end() ? nullptr : it->second;
    }
};

FlowJobDiscover::FlowJobDiscover(Parts parts) : p_(std::move(parts)), registry_(std::make_shared<Registry>()) {}

// A missing or unreadable configuration gives a limit of 1, while a configured value below 1 gives
// 2: 4 stays 4, and 0 becomes 2.
asio::awaitable<void> FlowJobDiscover::start() {
    std::int64_t limit = 1;
    try {
        if (auto config = co_await p_.config->select_config()) {
            limit = config->job_discover_parallelism >= 1 ? config->job_discover_parallelism : 2;
        }
    } catch (const std::exception&) {
        limit = 1;
    }
    std::shared_ptr<DiscoverSlots> none;
    // Set only while still null: a second start keeps the gate whose permits and queue are already
    // in use.
    registry_->gate.compare_exchange_strong(none, std::make_shared<DiscoverSlots>(static_cast<std::size_t>(limit)));
    spdlog::info("[ai] 探索并发上限 {}", limit);
}

asio::awaitable<std::string> FlowJobDiscover::resolve_device_name(const std::string& job_device_id) const {
    auto job_device = co_await p_.job_devices->find_by_id(job_device_id);
    if (!job_device) biz(ResultCode::DiscoveryJobDeviceNotFound);
    const std::string device_id = job_device->read()->device_id;
    // The row's handle is let go before the next await, so it is not held while the coroutine is
    // suspended.
    job_device.reset();
    auto device = co_await p_.devices->find_by_id(device_id);
    if (!device) biz(ResultCode::DiscoveryDeviceNotFound);
    co_return device->read()->name;
}

// The refusals (unknown device, run already going, no model chosen) all come before the chat and
// the row are created, so a refused start leaves neither behind.
asio::awaitable<entity::job_discover::Model> FlowJobDiscover::start_discover(std::string job_device_id) const {
    // Check and registration are one step per job device: two starts never both pass.
    auto guard = co_await starts_.lock(job_device_id);
    const std::string device_name = co_await resolve_device_name(job_device_id);
    {
        std::lock_guard lock(registry_->mu);
        // The map is keyed by chat id, so finding a run by its device takes a scan.
        for (const auto& [chat, run] : registry_->runs)
            if (run->job_device_id == job_device_id) biz(ResultCode::DiscoveryRunning);
    }
    // An unreadable configuration, a missing id and a blank one all end in the same error below.
    std::optional<std::string> provide_id;
    try {
        if (auto config = co_await p_.config->select_config()) {
            if (config->job_discover_ai_provide_id) {
                std::string trimmed(utf8_util::trim(*config->job_discover_ai_provide_id));
                if (!trimmed.empty()) provide_id = std::move(trimmed);
            }
        }
    } catch (const std::exception&) {
        provide_id.reset();
    }
    if (!provide_id) biz(ResultCode::DiscoverModelUnset);

    const auto chat = co_await p_.chats->start_task(fmt::format("指标探索 · {}", device_name), kChatType);
    auto row = co_await p_.discovers->create_run(chat.id, job_device_id, *provide_id);

    auto run = std::make_shared<Run>();
    run->discover_id = row.id;
    run->job_device_id = job_device_id;
    {
        std::lock_guard lock(registry_->mu);
        // Registered before the spawn, so the task cannot try to erase its entry before it exists,
        // and cancel can find the run as soon as the caller has the row.
        registry_->runs[chat.id] = run;
    }
    std::shared_ptr<DiscoverPlace> place;
    // Without a gate the place stays null, and execute turns that into DiscoveryNotReady.
    if (auto gate = registry_->gate.load()) place = DiscoverSlots::join(std::move(gate));
    // The task outlives this call, so it receives copies of the flow and the strings. Nobody
    // awaits it, which is why run_task has to record failures itself.
    asio::co_spawn(runtime::io(),
                   run_task(*this, chat.id, job_device_id, *provide_id, run->cancel, std::move(place)),
                   asio::detached);
    co_return row;
}

// Makes the run reachable by its request id, and the request by the run. The two mutexes are taken
// one after the other, never nested.
void FlowJobDiscover::bind_req_id(const std::string& chat_id, const std::string& req_id) const {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(registry_->mu);
        registry_->req_index[req_id] = chat_id;
        if (auto it = registry_->runs.find(chat_id); it != registry_->runs.end()) run = it->second;
    }
    if (!run) return;
    std::lock_guard lock(run->mu);
    run->req_id = req_id;
}

// Goes from request to chat to run; nullopt when either link is missing, as it is once the run has
// ended.
std::optional<std::pair<std::string, std::string>> FlowJobDiscover::running_discover(const std::string& req_id) const {
    std::lock_guard lock(registry_->mu);
    auto chat = registry_->req_index.find(req_id);
    if (chat == registry_->req_index.end()) return std::nullopt;
    auto run = registry_->runs.find(chat->second);
    if (run == registry_->runs.end()) return std::nullopt;
    return std::make_pair(run->second->discover_id, run->second->job_device_id);
}

// The token also reaches a run that is still waiting for its permit and has no request yet; the
// session is cancelled in addition when there is one.
void FlowJobDiscover::cancel(const std::string& chat_id) const {
    auto run = registry_->run_of(chat_id);
    if (!run) biz(ResultCode::DiscoveryNotRunning);
    std::optional<std::string> req_id;
    {
        // Only the copy is made under the lock, so the session is not called while it is held.
        std::lock_guard lock(run->mu);
        req_id = run->req_id;
    }
    run->cancel.cancel();
    run.reset();
    if (req_id) {
        // The token has already fired, so an error from the session does not make the cancel fail.
        try {
            p_.sessions->cancel(*req_id);
        } catch (const std::exception&) {
        }
    }
}

// Names the protocols in a fixed order: with an ssh port of 22, a telnet port of 0 and snmp
// enabled the text is "ssh / snmp".
std::string FlowJobDiscover::protocol_text(const std::string& device_id) const {
    std::vector<std::string> names;
    if (auto ssh = p_.ssh->get_by_device_id(device_id); ssh && term_port_set(ssh->read()->base)) names.push_back("ssh");
    if (auto telnet = p_.telnet->get_by_device_id(device_id); telnet && term_port_set(telnet->read()->base))
        names.push_back("telnet");
    if (auto snmp = p_.snmp->get_by_device_id(device_id); snmp && snmp->read()->enabled) names.push_back("snmp");
    if (names.empty()) return std::string(kNoProtocol);
    return fmt::format("{}", fmt::join(names, " / "));
}

// Called once the permit is held, so the prompt shows the profile and indicators as they are when
// the run begins, not when it was queued.
asio::awaitable<std::string> FlowJobDiscover::build_prompt(const std::string& job_device_id) const {
    auto job_device = co_await p_.job_devices->find_by_id(job_device_id);
    if (!job_device) biz(ResultCode::DiscoveryJobDeviceNotFound);
    const std::string device_id = job_device->read()->device_id;
    job_device.reset();
    auto found = co_await p_.devices->find_by_id(device_id);
    if (!found) biz(ResultCode::DiscoveryDeviceNotFound);
    // A copy, so the handle can be dropped while the fields are still needed after the awaits
    // below.
    const auto device = found->get();
    found.reset();

    std::string profile;
    if (device.profile) profile = std::string(utf8_util::trim(*device.profile));
    if (profile.empty()) profile = std::string(kNoProfile);

    std::vector<std::string> lines;
    std::vector<std::string> job_device_ids;
    job_device_ids.push_back(job_device_id);
    for (const auto& id : p_.links->list_indicator_ids_by_job_device_ids(job_device_ids)) {
        // A link whose indicator row no longer exists is skipped.
        if (auto indicator = co_await p_.indicators->find_by_id(id))
            lines.push_back(fmt::format("- {}", indicator->read()->name));
    }
    std::string indicators = lines.empty() ? std::string(kNoIndicators) : fmt::format("{}", fmt::join(lines, "\n"));

    prompts::Vars vars;
    vars.emplace_back("device_name", device.name);
    vars.emplace_back("device_id", device.id);
    vars.emplace_back("device_host", device.host);
    vars.emplace_back("device_os", std::string(os_label(device.os_type)));
    vars.emplace_back("device_protocol", protocol_text(device.id));
    vars.emplace_back("exist_indicators", indicators);
    vars.emplace_back("device_profile", profile);
    co_return prompts::render(kPromptTemplate, vars);
}

asio::awaitable<std::string> FlowJobDiscover::execute(std::string ai_provide_id, std::string chat_id,
                                                      std::string job_device_id, CancelToken cancel,
                                                      std::shared_ptr<DiscoverPlace> place) const {
    if (!place) biz(ResultCode::DiscoveryNotReady);
    // Held until this coroutine ends, by return or by exception, so the slot is freed only after
    // the session has been closed.
    auto permit = co_await DiscoverSlots::acquire(std::move(place), cancel);
    // Written only with the permit in hand: the row of a queued run keeps the status it was
    // created with.
    co_await p_.discovers->update_status(chat_id, 2, std::nullopt, std::nullopt);
    std::string prompt = co_await build_prompt(job_device_id);

    auto request = std::make_shared<ReqChatContext>();
    request->message = prompt;
    request->ai_chat_id = chat_id;
    request->ai_provide_id = ai_provide_id;
    request->origin = kOrigin;
    request->confirm_mode = ConfirmMode::Silent;
    const AiTaskRun run = co_await p_.session->open(std::move(request), cancel);
    // From here on cancel can reach the session. One that came earlier found no request id and
    // works through the token given to open().
    bind_req_id(chat_id, run.req_id);
    spdlog::info("[ai] 开始探索 chat_id={} req_id={}", chat_id, run.req_id);

    std::optional<std::string> answer;
    // The error is kept and thrown again later, because the session has to be closed first and
    // co_await is not allowed inside a catch handler.
    std::exception_ptr error;
    std::optional<std::string> shown;
    try {
        // Inside the try, so that a failed lookup closes the session as well.
        const auto language = co_await p_.config->select_system_language();
        std::vector<kiln_core::Message> addon;
        addon.push_back(kiln_core::Message::user(prompts::output_language_text(static_cast<std::int32_t>(language))));
        answer = co_await p_.session->run_with_addon(run, p_.agent, std::move(prompt), std::move(addon));
        std::optional<std::string> unreached;
        {
            // The message list is shared with the session, so it is read under its mutex.
            std::lock_guard lock(run.history->mu);
            unreached = login_tool_error(run.history->messages);
        }
        // The model may write a fluent answer although no login worked; such a run counts as
        // failed, with the tool's message as its error.
        if (unreached) {
            answer.reset();
            throw Error(std::move(*unreached));
        }
    } catch (const std::exception& e) {
        error = std::current_exception();
        // Stays empty when the stream has already displayed the error, so it is not passed on to
        // be shown twice.
        if (!StreamErrorEmitted::displayed(e)) shown = detailed(e);
    }
    {
        std::lock_guard lock(registry_->mu);
        // Removed before the close, so running_discover stops reporting the request first.
        registry_->req_index.erase(run.req_id);
    }
    co_await p_.session->close(run, std::move(shown));
    if (error) std::rethrow_exception(error);
    // Set for certain here: every path without an answer has stored an error and was left by the
    // rethrow.
    co_return std::move(*answer);
}

// Replaces the whole profile with the summary. A row deleted in the meantime ends it quietly, as
// the run itself has already been recorded.
asio::awaitable<void> FlowJobDiscover::write_profile(const std::string& job_device_id, const std::string& summary) const {
    auto job_device = co_await p_.job_devices->find_by_id(job_device_id);
    if (!job_device) co_return;
    const std::string device_id = job_device->read()->device_id;
    job_device.reset();
    auto device = co_await p_.devices->find_by_id(device_id);
    if (!device) co_return;
    auto row = device->get();
    device.reset();
    row.profile = summary;
    row.updated_at = time_util::now_millis();
    co_await p_.devices->update(std::move(row));
}

asio::awaitable<void> FlowJobDiscover::run_task(FlowJobDiscover self, std::string chat_id, std::string job_device_id,
                                                std::string ai_provide_id, CancelToken cancel,
                                                std::shared_ptr<DiscoverPlace> place) {
    std::optional<std::string> answer;
    std::optional<std::string> failure;
    try {
        answer = co_await self.execute(ai_provide_id, chat_id, job_device_id, cancel, std::move(place));
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    // A fired token wins over an answer that still arrived: cancelled gives 5, otherwise an answer
    // gives 3 and none gives 4.
    const std::uint8_t status = cancel.is_cancelled() ? 5 : answer ? 3 : 4;
    std::optional<std::string> summary;
    if (answer) {
        std::string trimmed(utf8_util::trim(*answer));
        // A blank answer still ends as 3, but without a summary, and the old profile stays.
        if (!trimmed.empty()) summary = std::move(trimmed);
    }
    std::optional<std::string> error_text;
    if (status == 4) {
        // Never empty at status 4: there is no answer only when execute threw, and the handler
        // above filled this in.
        error_text = failure;
        spdlog::warn("[ai] 探索结束于失败 chat_id={} error={}", chat_id, *failure);
    }
    // A start for the device waits until the end (the row, and the profile its
    // prompt reads) is written and the run is out of the registry, so a run
    // whose row reads ended never refuses a new one.
    const auto start_guard = co_await self.starts_.lock(job_device_id);
    // A failed write is logged and not passed on; leaving here would keep the run in the registry
    // and its device refused as busy.
    std::optional<std::string> write_failure;
    try {
        co_await self.p_.discovers->update_status(chat_id, status, summary, error_text);
    } catch (const std::exception& e) {
        write_failure = detailed(e);
    }
    if (write_failure) spdlog::warn("[ai] 回写探索状态失败 chat_id={} error={}", chat_id, *write_failure);
    // A cancelled run may have stored a summary in its row, but it does not touch the device
    // profile.
    if (status == 3 && summary) {
        std::optional<std::string> profile_failure;
        try {
            co_await self.write_profile(job_device_id, *summary);
        } catch (const std::exception& e) {
            profile_failure = detailed(e);
        }
        if (profile_failure)
            spdlog::warn("[ai] 档案写回失败 job_device_id={} error={}", job_device_id, *profile_failure);
    }
    // Comes last, still under the start guard, so a waiting start finds both the rows written and
    // the entry gone.
    std::lock_guard lock(self.registry_->mu);
    self.registry_->runs.erase(chat_id);
}

// ---- login judgement

namespace {

// Nullopt for anything but an object holding a string under the key, so callers can probe any JSON
// value.
std::optional<std::string> text_member(const njson& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

constexpr std::int16_t kSshBatch = 21, kTelnetBatch = 58, kSnmpProbe = 45;

// Only an explicit boolean false counts; a missing "ok" or one of another type is not a failure.
bool ok_false(const njson& v) {
    if (!v.is_object()) return false;
    auto it = v.find("ok");
    return it != v.end() && it->is_boolean() && !it->get<bool>();
}

// Returns the line without its newline and moves `at` past it. For "ab\ncd" it gives "ab" and sets
// `at` to 3, then "cd" and 6, beyond the size of 5; callers therefore have to test `at` before
// calling again.
std::string_view line_at(std::string_view text, std::size_t& at) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

// A tool result as JSON. A batch tool answers the model with one
// "===== {device_id} =====" line per device followed by that device's row:
// read as the list of the rows, so the JSON tests see what the tool returned.
njson result_value(std::string_view text) {
    // Parses without throwing; bad input gives a discarded value. Text that is JSON as a whole is
    // taken as it is.
    njson v = njson::parse(text, nullptr, false);
    if (!v.is_discarded()) return v;
    njson rows = njson::array();
    for (std::size_t at = 0; at < text.size();) {
        const auto line = line_at(text, at);
        // 12 is the length of both markers together. Without that test "===== =====", 11
        // characters long, would pass by using its one space for both.
        if (line.size() < 12 || !line.starts_with("===== ") || !line.ends_with(" =====")) continue;
        // A header on the last line has no row; the empty text parses as discarded.
        njson row = njson::parse(at < text.size() ? line_at(text, at) : std::string_view(), nullptr, false);
        // One unreadable row discards the whole result instead of judging the login by the
        // remaining rows.
        if (row.is_discarded()) return row;
        rows.push_back(std::move(row));
    }
    return rows.empty() ? njson(njson::value_t::discarded) : rows;
}

// A batch result that says the login failed.
bool batch_failed(const std::string& text) {
    const njson v = result_value(text);
    if (!v.is_discarded()) {
        if (ok_false(v)) return true;
        // The list fails here only if each row says ok false. The test for empty is needed because
        // all_of is true for an empty list.
        if (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), ok_false)) return true;
    }
    // Reached for readable JSON as well, so either phrase anywhere in the text counts as a failed
    // login.
    return text.find("Failed to connect ssh") != std::string::npos ||
           text.find("Failed to connect telnet") != std::string::npos;
}

// JSON parts are written back as text so that result_value can parse them again; other kinds of
// content are left out.
std::string result_text(const kiln_core::ToolResult& result) {
    std::vector<std::string> parts;
    for (const auto& c : result.content) {
        if (const auto* t = std::get_if<kiln_core::Text>(&c)) {
            parts.push_back(t->text);
        } else if (const auto* j = std::get_if<kiln_core::ToolResultJson>(&c)) {
            parts.push_back(j->value.dump());
        }
    }
    return fmt::format("{}", fmt::join(parts, "\n"));
}

}  // namespace

// Looks for the most readable reason: the object's own message, then the first row with a message
// or an error, and failing those the whole text. An error may itself be JSON, so it is unpacked by
// recursion: [{"ok":false,"error":"{\"message\":\"timeout\"}"}] gives "timeout".
std::string FlowJobDiscover::login_output_message(const std::string& text) {
    const njson v = result_value(text);
    if (v.is_discarded()) return text;
    if (auto m = text_member(v, "message"); m && !m->empty()) return *m;
    if (v.is_array()) {
        for (const auto& el : v) {
            if (auto m = text_member(el, "message"); m && !m->empty()) return *m;
            if (auto e = text_member(el, "error"); e && !e->empty()) return login_output_message(*e);
        }
    }
    return text;
}

// Tool results carry only a call id, so the names are collected from the assistant's messages on
// the way and looked up when the results follow.
std::optional<std::string> FlowJobDiscover::login_tool_error(const std::vector<kiln_core::Message>& messages) {
    std::map<std::string, std::string, std::less<>> calls;  // call id -> tool name
    std::vector<std::string> failures;
    bool reached = false;
    for (const auto& message : messages) {
        if (const auto* a = std::get_if<kiln_core::AssistantMessage>(&message)) {
            for (const auto& c : a->content)
                if (const auto* call = std::get_if<kiln_core::ToolCall>(&c))
                    calls[std::string(call->wire_call_id())] = call->function.name;
        } else if (const auto* u = std::get_if<kiln_core::UserMessage>(&message)) {
            for (const auto& c : u->content) {
                const auto* result = std::get_if<kiln_core::ToolResult>(&c);
                if (!result) continue;
                auto call = calls.find(result->wire_call_id());
                if (call == calls.end()) continue;
                const std::string text = result_text(*result);
                const auto id = AiToolId::from_name(call->second);
                // A probe that answers with a device_id proves the device reachable. One that
                // fails adds no failure, so a run that tried nothing else is not judged by it.
                if (id == kSnmpProbe) {
                    const njson v = njson::parse(text, nullptr, false);
                    if (!v.is_discarded() && text_member(v, "device_id")) reached = true;
                } else if (id == kSshBatch || id == kTelnetBatch) {
                    if (batch_failed(text)) {
                        failures.push_back(login_output_message(text));
                    } else {
                        reached = true;
                    }
                }
            }
        }
    }
    // One success outweighs all failures: ssh failed and telnet worked gives nullopt, while both
    // failed gives the ssh message if ssh was tried first. A run that used no login tool passes
    // too.
    if (reached || failures.empty()) return std::nullopt;
    return failures.front();
}

VELMORA_COMPONENT(FlowJobDiscover, 200, [](AppRegistry& app) {
    FlowJobDiscover::Parts p;
    p.devices = app.require<DeviceDao>();
    p.agent = app.require<AgentDiscover>();
    p.config = app.require<ConfigService>();
    p.job_devices = app.require<JobDeviceDao>();
    p.chats = app.require<AiChatService>();
    p.session = app.require<AiTaskSession>();
    p.indicators = app.require<JobIndicatorDao>();
    p.ssh = app.require<ConfigSshService>();
    p.discovers = app.require<JobDiscoverService>();
    p.snmp = app.require<ConfigSnmpService>();
    p.telnet = app.require<ConfigTelnetService>();
    p.sessions = app.require<ChatSessionCacheManager>();
    p.links = app.require<JobDevice2IndicatorService>();
    return std::make_shared<FlowJobDiscover>(std::move(p));
});

}  // namespace velmora
