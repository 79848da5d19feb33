#include "ai/tools/remote/device_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "core/when_all.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device.hpp"

namespace asio = boost::asio;

namespace velmora {

std::vector<std::string> normalize_device_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& raw : ids) {
        std::string id(utf8_util::trim(raw));
        if (id.empty()) continue;
        if (seen.insert(id).second) out.push_back(std::move(id));
    }
    if (out.empty()) throw AiToolError::execution("device_ids is empty");
    if (out.size() > kDeviceBatchLimit) {
        throw AiToolError::execution(
            fmt::format("device_ids allows at most {} devices, got {}", kDeviceBatchLimit, out.size()));
    }
    return out;
}

RespAiSshBatchItem cancelled_item(std::string device_id, std::string name, std::string host) {
    return failed_item(std::move(device_id), std::move(name), std::move(host), "cancelled");
}

RespAiSshBatchItem failed_item(std::string device_id, std::string name, std::string host, std::string error) {
    RespAiSshBatchItem row;
    row.ok = false;
    row.name = std::move(name);
    row.host = std::move(host);
    row.device_id = std::move(device_id);
    row.error = std::move(error);
    return row;
}

asio::awaitable<std::pair<std::string, std::string>> device_label(const DeviceService& devices, std::string device_id) {
    auto found = co_await devices.find_by_id(device_id);
    if (!found) throw Error(fmt::format("device not found: {}", device_id));
    auto row = found->read();
    co_return std::pair{row->name, row->host};
}

namespace {

// Permits handed out strictly in the order they were asked for.
class FifoPermits {
public:
    struct Ticket {
        CancelToken granted;  // fired when the permit is this ticket's
        bool held = false;
    };

    explicit FifoPermits(std::size_t n) : free_(n) {}

    // Asked synchronously, so the order of the calls is the order of the grants.
    std::shared_ptr<Ticket> ask() {
        auto t = std::make_shared<Ticket>();
        std::lock_guard g(mutex_);
        if (free_ > 0 && queue_.empty()) {
            --free_;
            grant(*t);
        } else {
            queue_.push_back(t);
        }
        return t;
    }

    // Gives a held permit back, or takes a waiting ticket out of the line.
    void done(const std::shared_ptr<Ticket>& t) {
        std::lock_guard g(mutex_);
        if (!t->held) {
            queue_.erase(std::remove(queue_.begin(), queue_.end(), t), queue_.end());
            return;
        }
        t->held = false;
        if (queue_.empty()) {
            ++free_;
            return;
        }
        auto next = std::move(queue_.front());
        queue_.pop_front();
        grant(*next);
    }

private:
    static void grant(Ticket& t) {
        t.held = true;
        t.granted.cancel();
    }

    std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Ticket>> queue_;
};

struct Batch {
    Batch(std::size_t n, std::size_t limit, CancelToken call, CancelToken run, DeviceOperation op)
        : rows(n), permits(std::max<std::size_t>(limit, 1)), call_cancel(std::move(call)), run_cancel(std::move(run)),
          operation(std::move(op)) {}

    std::vector<RespAiSshBatchItem> rows;
    FifoPermits permits;
    CancelToken call_cancel;
    CancelToken run_cancel;
    DeviceOperation operation;

    bool cancelled() const { return call_cancel.is_cancelled() || run_cancel.is_cancelled(); }
};

struct TicketGuard {
    std::shared_ptr<Batch> batch;
    std::shared_ptr<FifoPermits::Ticket> ticket;
    ~TicketGuard() { batch->permits.done(ticket); }
};

asio::awaitable<void> run_one(std::shared_ptr<Batch> batch, std::size_t index, std::string device_id,
                              std::shared_ptr<FifoPermits::Ticket> ticket) {
    TicketGuard guard{batch, ticket};
    co_await ticket->granted.wait();
    if (batch->cancelled()) {
        batch->rows[index] = cancelled_item(std::move(device_id), "", "");
        co_return;
    }
    auto op = batch->operation(device_id);
    batch->rows[index] = co_await std::move(op);
}

}  // namespace

asio::awaitable<std::vector<RespAiSshBatchItem>> run_device_batch(std::vector<std::string> device_ids,
                                                                 std::size_t limit, CancelToken call_cancel,
                                                                 CancelToken run_cancel, DeviceOperation operation) {
    auto batch = std::make_shared<Batch>(device_ids.size(), limit, std::move(call_cancel), std::move(run_cancel),
                                         std::move(operation));
    auto executor = co_await asio::this_coro::executor;
    std::vector<WhenAllTask> tasks;
    for (std::size_t i = 0; i < device_ids.size(); ++i) {
        if (batch->cancelled()) {
            batch->rows[i] = cancelled_item(device_ids[i], "", "");
            continue;
        }
        tasks.push_back({executor, run_one(batch, i, device_ids[i], batch->permits.ask())});
    }
    co_await when_all(std::move(tasks));
    co_return std::move(batch->rows);
}

}  // namespace velmora
