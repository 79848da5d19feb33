// Controller of "/command_suggest": the terminal's completion request answered
// as NDJSON, one result envelope per line: the growing candidate lists while
// the model writes, then the final envelope. The run belongs to the answer:
// a client that leaves drops it, its model call included.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "ai/service/service_command_suggest.hpp"
#include "app/control/control_component.hpp"
#include "base/caught.hpp"
#include "core/json/body.hpp"
#include "core/race.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace {

using Lines = ResultModel<std::vector<std::string>>;

// A body stream fed by a separate coroutine: drive runs the suggestion and next hands out lines.
// They share only the Run, which drive co-owns, so it outlives the stream if the client leaves
// early.
class SuggestNdjson final : public http::BodyStream {
public:
    SuggestNdjson(std::shared_ptr<const CommandSuggestService> service, ReqCommandSuggest req)
        : service_(std::move(service)), req_(std::move(req)) {}
    ~SuggestNdjson() override {
        // Wakes the race in drive, which then returns without writing a final line.
        run_->dropped.cancel();
        run_->lists->close_receiver();
    }

    // Gives one line per call: waiting lists first, then the final envelope once, then nullopt to
    // end the body.
    asio::awaitable<std::optional<std::string>> next() override {
        if (!started_) {
            started_ = true;
            // Started by the first read of the body, so a refused answer never runs it.
            asio::co_spawn(co_await asio::this_coro::executor, drive(run_, service_, std::move(req_)), asio::detached);
        }
        for (;;) {
            // Subscribed before the checks, so a change arriving between a check and the wait
            // still wakes this reader.
            auto waiter = run_->lists->changed.subscribe();
            if (auto list = run_->lists->take()) co_return Lines::ok(std::move(*list)).to_json_line();
            {
                // The lock's block closes before the wait below, so the mutex is not held while
                // suspended.
                std::lock_guard lock(run_->mu);
                if (run_->final_line) {
                    if (final_sent_) co_return std::nullopt;
                    final_sent_ = true;
                    co_return *run_->final_line;
                }
            }
            co_await waiter.wait();
        }
    }

private:
    struct Run {
        SuggestSink lists = std::make_shared<SuggestLists>();
        CancelToken dropped;
        std::mutex mu;
        std::optional<std::string> final_line;  // set once the run has ended
    };

    // Both endings give a line: the value as an OK envelope, or the stored exception, rethrown so
    // that result_failure_current can read it.
    static std::string final_of(Caught<std::vector<std::string>> done) {
        if (!done.error) return Lines::ok(std::move(*done.value)).to_json_line();
        try {
            std::rethrow_exception(done.error);
        } catch (...) {
            return Lines::failure(result_failure_current()).to_json_line();
        }
    }

    static asio::awaitable<void> drive(std::shared_ptr<Run> run, std::shared_ptr<const CommandSuggestService> service,
                                       ReqCommandSuggest req) {
        // caught holds an exception as a value, so a failed suggestion still finishes the race
        // normally and gets its final line.
        auto answer = caught(service->suggest(std::move(req), run->lists));
        auto raced = co_await (run->dropped.wait() || std::move(answer));
        // Index 0 is the dropped token: the stream is being destroyed and nobody will read a final
        // line.
        if (raced.index() == 0) co_return;
        std::string line = final_of(std::get<1>(std::move(raced)));
        {
            std::lock_guard lock(run->mu);
            run->final_line = std::move(line);
        }
        // Notified after the line is set and the lock released, so the woken reader finds it.
        run->lists->changed.notify_all();
    }

    std::shared_ptr<const CommandSuggestService> service_;
    ReqCommandSuggest req_;
    std::shared_ptr<Run> run_ = std::make_shared<Run>();
    bool started_ = false;
    bool final_sent_ = false;
};

void command_suggest_routes(http::RouteSet& set) {
    set.post("/suggest", [](http::Request& req) -> asio::awaitable<http::Response> {
        // A missing content type is passed on as empty text, and decode_body decides whether to
        // refuse the body.
        auto decoded = json::decode_body<ReqCommandSuggest>(req.header("content-type").value_or(""), req.body);
        if (auto* refused = std::get_if<json::BodyRejection>(&decoded)) {
            co_return http::Response::text(refused->status, std::move(refused->text));
        }
        http::Response answer;
        answer.status = 200;
        answer.content_type = "application/x-ndjson";
        // Creating the stream does not start the model; the first call of next does.
        answer.stream = std::make_shared<SuggestNdjson>(req.registry->require<CommandSuggestService>(),
                                                        std::move(std::get<ReqCommandSuggest>(decoded)));
        co_return answer;
    });
}

}  // namespace

VELMORA_ROUTES("/command_suggest", command_suggest_routes);

}  // namespace velmora
