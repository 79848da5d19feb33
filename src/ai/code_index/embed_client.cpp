/*
 * Sends texts to an embeddings endpoint in JSON batches and returns their vectors in input order.
 * embed_all_with_sink works out the model member, address and key, then starts workers that draw
 * batch numbers from a shared counter. A batch is posted, parsed by parse_batch, given to the sink
 * and kept in the slot of its number, so the order of arrival does not matter. A failed batch does
 * not stop the others; once the workers have ended, the first recorded failure is rethrown.
 */
#include "ai/code_index/embed_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/http_client.hpp"

namespace velmora::code_index::embed_client {

namespace asio = boost::asio;
using entity::ai_provide::Model;

namespace {

// The endpoint is outside the system: a connection must open within 30 s and
// an answer that stops for 120 s fails instead of holding the build's lock.
kiln_core::HttpClientOptions client_options() {
    kiln_core::HttpClientOptions o;
    o.connect_timeout_ms = 30000;
    o.read_timeout_s = 120;
    return o;
}

// Turns one answer into vectors in the order of the batch's texts. It throws unless the answer
// holds exactly expected of them, since vectors are matched to texts by position.
std::vector<Vector> parse_batch(const std::string& body, std::size_t expected) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        throw Error("failed to parse embeddings response", Error(e.what()));
    }
    auto data = j.is_object() ? j.find("data") : j.end();
    if (!j.is_object() || data == j.end() || !data->is_array())
        throw Error(fmt::format("embeddings response is missing data: {}", body));
    std::vector<std::pair<std::uint64_t, Vector>> items;
    std::uint64_t p = 0;
    for (const auto& item : *data) {
        // An item without a usable index (missing, negative or not an integer) takes its place in
        // the answer instead.
        std::uint64_t index = p++;
        if (item.is_object()) {
            auto it = item.find("index");
            if (it != item.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
                index = it->get<std::uint64_t>();
        }
        auto emb = item.is_object() ? item.find("embedding") : item.end();
        if (!item.is_object() || emb == item.end() || !emb->is_array())
            throw Error("embeddings response is missing embedding");
        Vector v;
        v.reserve(emb->size());
        for (const auto& x : *emb) {
            if (!x.is_number()) throw Error("embedding element is not a number");
            v.push_back(x.get<float>());
        }
        items.emplace_back(index, std::move(v));
    }
    // The indexes only give the order: items arriving with indexes 2, 0, 1 come out as 0, 1, 2,
    // and equal indexes keep the order of arrival.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (items.size() != expected)
        throw Error(fmt::format("embeddings count mismatch: expected {} actual {}", expected, items.size()));
    std::vector<Vector> out;
    out.reserve(items.size());
    for (auto& [i, v] : items) out.push_back(std::move(v));
    return out;
}

}  // namespace

std::string resolve_provide_id(const Model& provide) {
    if (!provide.params || !provide.params->is_object()) throw Error("ai_provide.params is missing id");
    auto it = provide.params->find("id");
    if (it == provide.params->end() || !it->is_string()) throw Error("ai_provide.params.id is not a string");
    return it->get<std::string>();
}

// JSON null params count as none. With no params and a blank model the call falls through to
// resolve_provide_id, which then throws. trim only tests for blank; the model is returned as
// stored.
std::pair<std::string, std::string> resolve_model_member(const Model& provide) {
    bool has_params = provide.params && !provide.params->is_null();
    if (!has_params && !utf8_util::trim(provide.model).empty()) return {"model", provide.model};
    return {"id", resolve_provide_id(provide)};
}

// Both host and host/v1/ become host/v1/embeddings, while host/api/embeddings is kept. Trailing
// slashes go first so that the suffix tests can match.
std::string resolve_embeddings_url(std::string_view base) {
    std::string s(utf8_util::trim(base));
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.ends_with("/embeddings")) return s;
    if (s.ends_with("/v1")) return s + "/embeddings";
    return s + "/v1/embeddings";
}

asio::awaitable<std::vector<Vector>> embed_all_with_sink(std::vector<std::string> texts, Model provide,
                                                         std::size_t batch_size, Progress progress, Sink sink) {
    // Nothing to embed returns before the model and key checks, so an empty list works even with
    // an incomplete row.
    if (texts.empty()) co_return std::vector<Vector>{};
    auto [member, model_id] = resolve_model_member(provide);
    const std::string url = resolve_embeddings_url(provide.url);
    if (!provide.key) throw Error("ai_provide.key is not set");
    const std::string auth = "Bearer " + *provide.key;

    auto client = std::make_shared<kiln_core::HttpClient>(client_options());
    // A batch size of 0 becomes 1, which keeps the division below valid. That division rounds up:
    // 25 texts in batches of 10 give (25 + 9) / 10 = 3 batches.
    const std::size_t size = std::max<std::size_t>(batch_size, 1);
    const std::size_t total = texts.size();
    const std::size_t batches = (total + size - 1) / size;

    struct State {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::vector<std::optional<std::vector<Vector>>> results;
        std::vector<std::exception_ptr> failures;  // in the order batches finished
    };
    auto state = std::make_shared<State>();
    state->results.resize(batches);

    auto run_batch = [&](std::size_t i) -> asio::awaitable<void> {
        const std::size_t first = i * size;
        // The last batch may be short: with 25 texts and size 10, batch 2 starts at 20 and takes
        // 5.
        const std::size_t count = std::min(size, total - first);
        std::vector<Vector> vectors;
        try {
            nlohmann::json body;
            body[member] = model_id;
            auto& input = body["input"] = nlohmann::json::array();
            for (std::size_t k = first; k < first + count; ++k) input.push_back(texts[k]);
            kiln_core::HttpRequest req;
            req.url = url;
            req.headers.set("Authorization", auth);
            req.headers.set("Content-Type", "application/json");
            // Invalid UTF-8 in a text is replaced with U+FFFD; the default handler would throw and
            // fail the batch.
            req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            std::optional<kiln_core::LazyResponse> resp;
            try {
                resp.emplace(co_await client->send(std::move(req)));
            } catch (const kiln_core::http_client::Error& e) {
                if (e.is_status()) throw Error(fmt::format("embeddings returned {}: {}", e.status(), e.payload()));
                throw Error("embeddings request failed", e);
            } catch (const std::exception& e) {
                throw Error("embeddings request failed", e);
            }
            std::string text;
            try {
                text = co_await resp->body.read();
            } catch (const std::exception& e) {
                throw Error("failed to read embeddings response", e);
            }
            vectors = parse_batch(text, count);
        } catch (const std::exception& e) {
            throw Error(fmt::format("embed batch {}/{}", i + 1, batches), e);
        }
        try {
            // The sink runs before the slot is filled and the count raised, so a batch whose
            // checkpoint throws counts as failed. It also has to read the vectors before they are
            // moved away.
            sink(first, vectors);
        } catch (const std::exception& e) {
            throw Error(fmt::format("checkpoint batch {}/{}", i + 1, batches), e);
        }
        state->results[i] = std::move(vectors);
        std::size_t now = state->done.fetch_add(count) + count;
        if (progress) progress(now, total);
    };

    // Workers on one strand: the sink and progress never run at the same time.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto worker = [&]() -> asio::awaitable<void> {
        for (;;) {
            std::size_t i = state->next.fetch_add(1);
            if (i >= batches) co_return;
            try {
                co_await run_batch(i);
            } catch (...) {
                // Catching here keeps the worker drawing batches after a failure, so later ones
                // can still reach the sink. The shared strand is why this push needs no lock.
                state->failures.push_back(std::current_exception());
            }
        }
    };
    using Op = decltype(asio::co_spawn(strand, worker(), asio::deferred));
    std::vector<Op> ops;
    // Deferred operations start only when the group is launched below. Three batches get three
    // workers, not twelve.
    for (std::size_t w = 0; w < std::min(kMaxInFlight, batches); ++w) ops.push_back(asio::co_spawn(strand, worker(), asio::deferred));
    // Waits for all workers, even after a failure, because their lambdas refer to locals in this
    // coroutine's frame.
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

    // The failure that was recorded first wins, which need not be the lowest batch number; the
    // rest are dropped.
    if (!state->failures.empty()) std::rethrow_exception(state->failures.front());
    std::vector<Vector> out;
    out.reserve(total);
    for (std::size_t i = 0; i < batches; ++i) {
        if (!state->results[i]) throw Error(fmt::format("embed batch {} has no result", i + 1));
        for (auto& v : *state->results[i]) out.push_back(std::move(v));
    }
    if (out.size() != total) throw Error(fmt::format("embedding count mismatch: expected {} actual {}", total, out.size()));
    co_return out;
}

// The sink is called without a test for empty, unlike progress, so a lambda that does nothing is
// passed.
asio::awaitable<std::vector<Vector>> embed_all(std::vector<std::string> texts, Model provide, std::size_t batch_size,
                                               Progress progress) {
    co_return co_await embed_all_with_sink(std::move(texts), std::move(provide), batch_size, std::move(progress),
                                           [](std::size_t, const std::vector<Vector>&) {});
}

}  // namespace velmora::code_index::embed_client
