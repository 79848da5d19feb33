// The assistant's file changes: the review list of a chat with 500 rows over
// 50 files of 100 KB beside reading the same chat's rows through the DAO
// alone, and the revert of a 1 MiB local file with 20 pending rows beside
// writing the same bytes with std::ofstream plus the 20 row updates through
// the DAO. Rounds alternate the two sides (KILN_BENCH_ROUNDS, default 7);
// KILN_BENCH_ONLY=review or revert runs one part.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/service/service_ai_file_change.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_ai_file_change.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/id_factory.hpp"
#include "core/key_store.hpp"
#include "kiln_bench.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Change = entity::ai_file_change::Model;

using bench::median;
using bench::seconds_since;

// Each call drives its coroutine on an io_context of its own, made and dropped here, so that cost
// is part of both sides wherever a timed step goes through run.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return bench::run(io, std::move(task));
}

// Drops whatever the DAO's update returns, so that run can treat it as a task without a result.
// The row is taken by value and lives in the coroutine; `dao` is a reference and must outlive it.
boost::asio::awaitable<void> update(AiFileChangeDao& dao, Change row) { co_await dao.update(std::move(row)); }

// The machine's load averages, printed beside the figures.
std::string load() {
    // If the file can't be read, the line stays empty and the report prints no figures for the
    // load.
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// Takes seconds and prints milliseconds. Both vectors must hold one entry per round, in the same
// order and at least one, because ratios are formed round by round. The median ratio is therefore
// not the ratio of the medians: ours 2, 4, 9 against 1, 4, 3 gives ratios 2, 1, 3 and a median of
// 2, while the medians alone give 4/3.
void report(const char* what, const char* anchor, const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%s, %zu alternating rounds\n  ours:   median %.2f ms\n  anchor: median %.2f ms (%s)\n"
                "  ratio:  median %.2f, range %.2f-%.2f, load %s\n",
                what, ours.size(), median(ours) * 1e3, median(theirs) * 1e3, anchor, median(ratios), *lo, *hi,
                load().c_str());
}

// The database and the services both parts share, in a directory made for this run. The data
// directory and VELMORA_DATA_DIR are set before the factory opens app.db, and the DAO is started
// before the service receives it.
struct Setup {
    fs::path data, work;
    std::shared_ptr<DataConnFactory> factory;
    std::shared_ptr<AiFileChangeDao> dao;
    std::shared_ptr<AiFileChangeService> service;

    Setup() {
        std::mt19937_64 gen{std::random_device{}()};
        crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
        // The random number keeps runs started side by side out of each other's directories.
        const auto base = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(gen()));
        data = base / "data";
        work = base / "work";
        fs::create_directories(data);
        fs::create_directories(work);
        ::setenv("VELMORA_DATA_DIR", data.c_str(), 1);
        factory = std::make_shared<DataConnFactory>([d = data] { return d; });
        factory->open(data / "app.db");
        dao = std::make_shared<AiFileChangeDao>(factory);
        run(dao->start());
        service = std::make_shared<AiFileChangeService>(std::make_shared<WsManager>(), dao,
                                                        std::make_shared<ToolManager>());
    }
    ~Setup() {
        // Users go before what they use: the service, then the DAO, then the factory. Only after
        // that is the directory with the database removed.
        service.reset();
        dao.reset();
        factory.reset();
        std::error_code ec;
        // The parent of `data` is the common base, so `work` goes with it. The error code keeps a
        // failed removal from throwing out of the destructor.
        fs::remove_all(data.parent_path(), ec);
    }

    Change row(const std::string& chat, const std::string& path, std::int64_t ts, std::string before,
               std::string after) {
        Change c;
        c.id = id_factory::uuid();
        c.path = path;
        c.req_id = "req";
        c.timestamp = ts;
        c.chat_id = chat;
        c.after_text = std::move(after);
        c.before_text = std::move(before);
        return c;
    }
};

// Ten rows for each of 50 files, with timestamps f * 10 + e, so file 3's edit 4 gets 34 and no two
// rows share one. Each row carries the text twice, before and after, which makes about 100 MB of
// text for the 500 rows.
void review(Setup& s, int rounds) {
    const std::string chat = "review-chat";
    const std::string text(100 * 1024, 'r');
    std::vector<Change> rows;
    for (int f = 0; f < 50; ++f) {
        const auto path = (s.work / ("file-" + std::to_string(f) + ".txt")).string();
        std::ofstream(path, std::ios::binary) << text;
        for (int e = 0; e < 10; ++e) rows.push_back(s.row(chat, path, f * 10 + e, text, text));
    }
    run(s.dao->insert_batch(std::move(rows)));
    constexpr int kCalls = 5;
    std::vector<double> ours, theirs;
    auto list = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            // The service answers with one entry per file, the DAO with one per row, hence 50 here
            // and 500 below. A wrong count aborts, so no figure is printed for a call that did
            // less work.
            if (run(s.service->list_view(chat)).size() != 50) std::abort();
        }
        ours.push_back(seconds_since(t0) / kCalls);
    };
    auto find = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            if (run(s.dao->find_by_chat_id(chat)).size() != 500) std::abort();
        }
        theirs.push_back(seconds_since(t0) / kCalls);
    };
    // Ours first in even rounds, the anchor first in odd ones.
    for (int r = 0; r < rounds; ++r) {
        // Swapping the order keeps caches warmed by the first side, or a drift in load, from
        // favouring the same side each round.
        if (r % 2 == 0) {
            list();
            find();
        } else {
            find();
            list();
        }
    }
    report("review list of 500 rows over 50 files of 100 KB", "AiFileChangeDao::find_by_chat_id", ours, theirs);
}

void revert(Setup& s, int rounds) {
    const std::string chat = "revert-chat";
    const auto path = (s.work / "big.txt").string();
    const std::string baseline(1024 * 1024, 'b');
    // Inserts 20 fresh rows for the one file before each measurement, outside the timing, and
    // hands back the inserted rows for the anchor to update.
    auto pending = [&] {
        std::vector<Change> rows;
        for (int i = 0; i < 20; ++i) rows.push_back(s.row(chat, path, i, baseline, baseline));
        return run(s.dao->insert_batch(std::move(rows)));
    };
    std::vector<double> ours, theirs;
    auto reverted = [&] {
        pending();
        // Six bytes replace the file, so the size check after the revert passes only if the full
        // 1,048,576 bytes were written back.
        std::ofstream(path, std::ios::binary) << "edited";
        const auto t0 = Clock::now();
        run(s.service->revert(chat, std::nullopt, path));
        ours.push_back(seconds_since(t0));
        if (fs::file_size(path) != baseline.size()) std::abort();
    };
    auto written = [&] {
        auto rows = pending();
        std::ofstream(path, std::ios::binary) << "edited";
        const auto t0 = Clock::now();
        {
            // The inner block closes the stream before the updates start, so flushing its buffer
            // falls within the measured time.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(baseline.data(), static_cast<std::streamsize>(baseline.size()));
        }
        for (const auto& handle : rows) {
            // Works on a copy of the inserted row, changes its state alone and runs one update per
            // row, 20 in turn.
            auto row = handle.get();
            row.state = 2;
            run(update(*s.dao, std::move(row)));
        }
        theirs.push_back(seconds_since(t0));
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            reverted();
            written();
        } else {
            written();
            reverted();
        }
    }
    report("revert of a 1 MiB local file with 20 pending rows", "std::ofstream plus 20 DAO updates", ours, theirs);
}

}  // namespace

int main() {
    runtime::start();
    const int rounds = bench::rounds(7);
    {
        // The block ends the setup, and with it the database and its directory, before main
        // returns. When both parts run they share it, so the revert works in a table that already
        // holds the review's 500 rows.
        Setup s;
        if (bench::wanted("review")) review(s, rounds);
        if (bench::wanted("revert")) revert(s, rounds);
    }
    return 0;
}
