// The engine half of the in-process JavaScript runtime, compiled apart so
// that the engine's headers stay out of the rest of the layer.
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <jsapi.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ai/shared/path_guard.hpp"
#include "ai/tools/script/js_engine.hpp"
#include "core/base64_util.hpp"

namespace velmora::js_engine {

namespace fs = std::filesystem;

namespace {

// Leaves room below the worker's 32 MiB stack for the frames above the engine.
constexpr std::size_t kNativeStackQuota = std::size_t(24) << 20;

struct Host {
    fs::path cwd;
    const std::function<void(std::string)>* print;
    const Interrupter* cancel;
    // The memory budget: the collected heap plus everything its cells hold
    // outside it (typed-array contents, element storage, string characters),
    // which the engine's own heap limit does not count.
    std::size_t budget = 0;
    std::size_t used = 0;
    bool measure_due = false;
    bool over_budget = false;
};

Host& host_of(JSContext* cx) { return *static_cast<Host*>(JS_GetContextPrivate(cx)); }

// Promise reactions, run one per step of the loop.
class StepJobQueue final : public JS::JobQueue {
public:
    ~StepJobQueue() override = default;
    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                           JS::HandleObject) override {
        jobs_.push_back(std::make_unique<JS::PersistentRootedObject>(cx, job));
        return true;
    }
    void runJobs(JSContext* cx) override {
        while (run_one(cx)) {
        }
    }
    bool empty() const override { return jobs_.empty(); }
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
        auto saved = js::MakeUnique<Saved>(this);
        return saved;
    }

    // Runs the oldest job; false when there was none. A failing job is dropped.
    bool run_one(JSContext* cx) {
        if (jobs_.empty()) return false;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        JS::RootedObject fn(cx, *job);
        job.reset();
        JS::RootedValue rval(cx);
        if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rval)) {
            failed_ = true;
            JS_ClearPendingException(cx);
        }
        return true;
    }
    bool take_failed() {
        bool f = failed_;
        failed_ = false;
        return f;
    }
    void clear() { jobs_.clear(); }

private:
    class Saved final : public SavedJobQueue {
    public:
        explicit Saved(StepJobQueue* q) : q_(q), jobs_(std::move(q->jobs_)) { q->jobs_.clear(); }
        ~Saved() override { q_->jobs_ = std::move(jobs_); }

    private:
        StepJobQueue* q_;
        std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs_;
    };
    std::deque<std::unique_ptr<JS::PersistentRootedObject>> jobs_;
    bool failed_ = false;
};

std::string utf8_of(JSContext* cx, JS::HandleValue v) {
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (!s) {
        JS_ClearPendingException(cx);
        return "unknown error";
    }
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, s);
    if (!chars) {
        JS_ClearPendingException(cx);
        return "unknown error";
    }
    return std::string(chars.get());
}

bool return_text(JSContext* cx, JS::CallArgs& args, const std::string& text) {
    JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    if (!s) return false;
    args.rval().setString(s);
    return true;
}

// Host failures never throw: the shim turns the marker into an Error.
bool return_error(JSContext* cx, JS::CallArgs& args, const std::string& message) {
    return return_text(cx, args, std::string("\0ERR:", 5) + message);
}

fs::path resolve(const Host& h, const std::string& path) {
    fs::path p(path);
    return p.is_absolute() ? p : h.cwd / p;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool host_print(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text = args.length() > 0 ? utf8_of(cx, args[0]) : std::string("undefined");
    (*host_of(cx).print)(text + "\n");
    args.rval().setUndefined();
    return true;
}

bool host_read_file(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const Host& h = host_of(cx);
    const fs::path path = resolve(h, args.length() > 0 ? utf8_of(cx, args[0]) : std::string("undefined"));
    // Opened once and judged by its descriptor: a link flipped after a check by name never hands over the key.
    GuardedFile::Failure failure;
    auto file = GuardedFile::open(path, failure);
    if (!file) return return_error(cx, args, failure.refused ? failure.text : "read " + path.string() + ": " + failure.text);
    if (S_ISDIR(file->status().st_mode)) return return_error(cx, args, "read " + path.string() + ": " + errno_text(EISDIR));
    std::string error;
    auto bytes = file->read_capped(std::numeric_limits<std::uint64_t>::max() - 1, error);
    if (!bytes) return return_error(cx, args, "read " + path.string() + ": " + error);
    return return_text(cx, args, base64_util::encode(*bytes));
}

bool host_write_file(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const Host& h = host_of(cx);
    const fs::path path = resolve(h, args.length() > 0 ? utf8_of(cx, args[0]) : std::string("undefined"));
    const std::string data = args.length() > 1 ? utf8_of(cx, args[1]) : std::string();
    try {
        PathGuard::ensure_writable(path);
    } catch (const std::exception& e) {
        return return_error(cx, args, e.what());
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64_util::decode(data);
    } catch (const std::exception& e) {
        return return_error(cx, args, std::string("decode base64: ") + e.what());
    }
    std::optional<std::string> failed;
    try {
        // The folder is judged again by the descriptor the write goes through,
        // and each missing one made only in a folder judged above it.
        failed = GuardedWrite::at(path, true).write_in_place(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& e) {
        return return_error(cx, args, e.what());
    }
    if (failed) return return_error(cx, args, "write " + path.string() + ": " + *failed);
    return return_text(cx, args, path.string());
}

std::size_t malloc_size_of(const void* p) { return p ? malloc_usable_size(const_cast<void*>(p)) : 0; }

// Walks the run's zone; as costly as a collection, so it runs only after one.
bool measure_within_budget(JSContext* cx) {
    Host& h = host_of(cx);
    h.measure_due = false;
    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    if (!global) return true;
    JS::TabSizes sizes;
    if (!JS::AddSizeOfTab(cx, global, malloc_size_of, nullptr, &sizes)) return true;
    h.used = sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
    if (h.used > h.budget) h.over_budget = true;
    return !h.over_budget;
}

// Memory held outside the collected heap is counted by the engine and
// triggers a collection once it grows; each finished collection asks for a
// measurement at the next interrupt, where walking the heap is safe.
void on_gc(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
    if (status != JSGC_END) return;
    host_of(cx).measure_due = true;
    JS_RequestInterruptCallback(cx);
}

bool on_interrupt(JSContext* cx) {
    if (host_of(cx).cancel->cancelled()) return false;
    if (host_of(cx).measure_due) return measure_within_budget(cx);
    return true;
}

// Runs a collection the engine asked for and measures after it; false once
// the script is over its budget. For code that ran no interrupt check since
// it allocated.
bool settle_budget(JSContext* cx) {
    if (host_of(cx).over_budget) return false;
    JS_MaybeGC(cx);
    if (host_of(cx).measure_due) return measure_within_budget(cx);
    return true;
}

std::string over_budget_text(const Host& h) {
    return "out of memory: the script used " + std::to_string(h.used >> 20) + " MiB, more than the limit of " +
           std::to_string(h.budget >> 20) + " MiB";
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The pending exception as text, cleared; "" when none is pending (an
// uncatchable stop such as the interrupt).
std::string take_exception(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) return "";
    JS::RootedValue exn(cx);
    if (!JS_GetPendingException(cx, &exn)) {
        JS_ClearPendingException(cx);
        return "unknown error";
    }
    JS_ClearPendingException(cx);
    return utf8_of(cx, exn);
}

// Evaluates `source` as strict global code; the failure's text, or nothing.
std::optional<std::string> eval_stage(JSContext* cx, const std::string& source, const char* stage,
                                      JS::MutableHandleValue rval) {
    auto failed = [&](std::string text) { return std::string(stage) + " failed: " + text; };
    if (source.find('\0') != std::string::npos) return failed("invalid string: contains a NUL character");
    JS::CompileOptions opts(cx);
    opts.setFileAndLine("eval_script", 1).setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return failed(take_exception(cx));
    if (!JS::Evaluate(cx, opts, text, rval)) {
        std::string why = take_exception(cx);
        if (host_of(cx).over_budget) return over_budget_text(host_of(cx));
        if (why.empty()) why = "script cancelled";
        return failed(why);
    }
    if (!settle_budget(cx)) return over_budget_text(host_of(cx));
    return std::nullopt;
}

std::once_flag g_init;
bool g_init_ok = false;

}  // namespace

// Makes the run's context reachable by `Interrupter::cancel` while it lives.
struct Attach {
    Interrupter& i;
    Attach(Interrupter& in, JSContext* cx) : i(in) {
        std::lock_guard lock(i.mu_);
        i.cx_ = cx;
        if (i.flag_.load()) JS_RequestInterruptCallback(cx);
    }
    ~Attach() {
        std::lock_guard lock(i.mu_);
        i.cx_ = nullptr;
    }
};

void Interrupter::cancel() {
    flag_.store(true);
    std::lock_guard lock(mu_);
    if (cx_) JS_RequestInterruptCallback(static_cast<JSContext*>(cx_));
}

std::optional<std::string> run(const std::vector<Stage>& stages, const fs::path& cwd,
                               const std::function<void(std::string)>& print, Interrupter& cancel,
                               std::uint32_t heap_limit, std::uint32_t max_timer_rounds) {
    // Outlives the context, which may look at its queue while it is destroyed.
    StepJobQueue jobs;
    std::call_once(g_init, [] { g_init_ok = JS_Init(); });
    if (!g_init_ok) return std::string("failed to create js runtime: engine initialisation failed");
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx) return std::string("failed to create js runtime: out of memory");
    struct ContextGuard {
        JSContext* cx;
        ~ContextGuard() { JS_DestroyContext(cx); }
    } context_guard{cx};
    Host host{cwd, &print, &cancel};
    host.budget = heap_limit;
    JS_SetContextPrivate(cx, &host);
    JS_SetGCParameter(cx, JSGC_MAX_BYTES, heap_limit);
    // A requested collection then finishes at once, so its measurement is not
    // left waiting on later slices.
    JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 0);
    JS_SetGCCallback(cx, on_gc, nullptr);
    // The context collects once more as it is destroyed, after `host` is gone.
    struct HostGuard {
        JSContext* cx;
        ~HostGuard() { JS_SetGCCallback(cx, nullptr, nullptr); }
    } host_guard{cx};
    JS_SetNativeStackQuota(cx, kNativeStackQuota);
    if (!JS::InitSelfHostedCode(cx)) return std::string("failed to create js runtime: ") + take_exception(cx);
    JS_AddInterruptCallback(cx, on_interrupt);
    Attach attach(cancel, cx);
    JS::SetJobQueue(cx, &jobs);
    struct JobsGuard {
        StepJobQueue& q;
        ~JobsGuard() { q.clear(); }
    } jobs_guard{jobs};

    std::optional<std::string> result;
    {
        JS::RealmOptions options;
        JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
        if (!global) return std::string("failed to create js context: ") + take_exception(cx);
        JSAutoRealm realm(cx, global);
        if (!JS::InitRealmStandardClasses(cx)) return std::string("failed to create js context: ") + take_exception(cx);

        struct Native {
            const char* name;
            JSNative fn;
            unsigned nargs;
        };
        for (const Native& n : {Native{"__print", host_print, 1}, Native{"__write_file", host_write_file, 2},
                                Native{"__read_file", host_read_file, 1}}) {
            if (!JS_DefineFunction(cx, global, n.name, n.fn, n.nargs, 0)) {
                return std::string("bind ") + n.name + ": " + take_exception(cx);
            }
        }
        JS::RootedValue rval(cx);
        for (const auto& stage : stages) {
            if (auto e = eval_stage(cx, stage.source, stage.name.c_str(), &rval)) return e;
        }

        std::uint32_t rounds = 0;
        for (;;) {
            if (cancel.cancelled()) return std::string("script cancelled");
            if (host.over_budget) return over_budget_text(host);
            if (jobs.run_one(cx)) {
                if (!jobs.take_failed()) continue;
                if (cancel.cancelled()) return std::string("script cancelled");
                if (host.over_budget) return over_budget_text(host);
            }
            // `__drainTimers()`, called directly: a self-re-arming script drains 100000 times.
            // A timer callback that threw ends the loop; its error is not reported.
            JS::RootedValue drain(cx);
            JS::RootedValue drained(cx);
            if (!JS_GetProperty(cx, global, "__drainTimers", &drain) ||
                !JS::Call(cx, JS::UndefinedHandleValue, drain, JS::HandleValueArray::empty(), &drained)) {
                JS_ClearPendingException(cx);
                if (cancel.cancelled()) return std::string("script cancelled");
                if (host.over_budget) return over_budget_text(host);
                break;
            }
            if (host.over_budget) return over_budget_text(host);
            if (drained.isNumber() && drained.toNumber() > 0) {
                if (++rounds > max_timer_rounds) {
                    return "script did not settle after " + std::to_string(max_timer_rounds) + " timer rounds";
                }
                continue;
            }
            break;
        }
        JS::RootedValue error(cx);
        if (!eval_stage(cx, "globalThis.__error || null", "result", &error) && error.isString()) {
            std::string text = utf8_of(cx, error);
            if (!text.empty()) result = std::move(text);
        }
    }
    return result;
}

}  // namespace velmora::js_engine
