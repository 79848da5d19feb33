// Terminal recordings: one asciicast v2 file and one `session_record` row per
// recorded terminal session, started, fed and finished by the terminal
// handlers; listed and deleted through the recording routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "base/config/app_config.hpp"
#include "base/dao/dao_session_record.hpp"

namespace velmora {

class SessionRecordService : public BaseApp, public std::enable_shared_from_this<SessionRecordService> {
public:
    using Model = entity::session_record::Model;
    struct ActiveRecording;

    SessionRecordService(std::shared_ptr<AppConfig> config, std::shared_ptr<SessionRecordDao> dao);
    ~SessionRecordService() override;
    std::string_view name() const override { return "SessionRecordService"; }

    // Finishes the rows an abrupt end left open, from their files.
    boost::asio::awaitable<void> start() override;
    // Finishes every recording still running.
    boost::asio::awaitable<void> on_exit() override;

    // Finishes a recording still running under `session_id`, then starts a new
    // one; failures are logged, never returned. The session's place is taken
    // as the call is made, and the file and row are made (or finished) to
    // the end on a task of their own, so a caller given up meanwhile (a
    // terminal's tasks shut down as it closes) leaves no row unended.
    boost::asio::awaitable<void> start(std::string session_id, std::string protocol, std::string device_name,
                                       std::uint16_t cols, std::uint16_t rows);
    void append(std::string_view session_id, std::string_view bytes);
    // A typed input marks the recording as worth keeping; the text is not stored.
    void mark_input(std::string_view session_id, std::string_view text);
    // The same mark, taking its time and its place before any later event
    // now, while its line is written only when the hold ends: the input then
    // goes to the terminal first, without waiting for the file.
    class InputMark {
    public:
        InputMark() = default;
        InputMark(InputMark&& other) noexcept = default;
        InputMark& operator=(InputMark&&) = delete;
        ~InputMark();

    private:
        friend class SessionRecordService;
        std::string session_id_;
        std::shared_ptr<ActiveRecording> rec_;
        double at_ = 0;
        bool now_ = false;  // the line is this hold's to write
    };
    InputMark hold_input_mark(std::string_view session_id, std::string_view text);
    // As `start`: the recording leaves the session as the call is made and
    // is finished whatever becomes of the caller.
    boost::asio::awaitable<void> stop(std::string session_id);

    // Copies of every row, in the order the table gives them.
    boost::asio::awaitable<std::vector<Model>> find_all();
    boost::asio::awaitable<Model> find_record(std::string id);
    boost::asio::awaitable<void> remove(std::string id);
    boost::asio::awaitable<std::uint64_t> delete_batch(std::vector<std::string> ids);
    // The recordings folder, created when missing. Throws Error.
    std::filesystem::path record_dir() const;
    // The file of a row, inside the recordings folder; a stored name that is
    // not a plain file name is refused.
    std::filesystem::path record_path(const Model& row) const;

private:
    boost::asio::awaitable<void> repair(Model row);
    // The part of `start` after the session's place is taken.
    boost::asio::awaitable<void> begin(std::string session_id, std::shared_ptr<ActiveRecording> rec,
                                       std::shared_ptr<ActiveRecording> old, std::string protocol,
                                       std::string device_name, std::uint16_t cols, std::uint16_t rows);
    // Makes the recording's file and row.
    boost::asio::awaitable<void> do_start(ActiveRecording& rec, const std::string& protocol,
                                          const std::string& device_name, std::uint16_t cols, std::uint16_t rows);
    // Ends a recording taken from the map, once its start is over.
    boost::asio::awaitable<void> end(const std::string& session_id, std::shared_ptr<ActiveRecording> rec);
    boost::asio::awaitable<void> finish(std::shared_ptr<ActiveRecording> rec);
    // Queues one event for the recording's writer.
    void write_event(std::string_view session_id, std::shared_ptr<ActiveRecording> rec, const char* kind,
                     std::string_view text);
    // True when a write of the recording failed: its end is under way, and
    // the event is not recorded.
    bool end_failed(std::string_view session_id, const std::shared_ptr<ActiveRecording>& rec);
    // The two halves of `write_event`: the event takes its place in the
    // order (queued for the writer, or else true: its line is the caller's to
    // write next, and later events wait for it), then the caller writes it.
    static bool place_event(std::string_view session_id, const std::shared_ptr<ActiveRecording>& rec, double at,
                            const char* kind, std::string_view text);
    static void write_placed(std::string_view session_id, const std::shared_ptr<ActiveRecording>& rec, double at,
                             const char* kind, std::string_view text);

    struct Active;
    std::shared_ptr<AppConfig> config_;
    std::shared_ptr<SessionRecordDao> dao_;
    std::shared_ptr<Active> active_;
};

}  // namespace velmora
