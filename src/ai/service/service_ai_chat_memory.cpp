/*
 * Keeps one memory row per chat and estimates what messages cost in tokens. Loading reads and
 * decrypts the row, then hands its messages to the entity's decoder. Saving runs the other way:
 * the memory becomes JSON text, the text goes into a write step, and that step runs alone through
 * save_turns or inside a caller's larger unit. Deletion puts the chat's snapshots and its row into
 * one run of steps. The token estimates touch no row and share only a buffer per thread.
 */
#include "ai/service/service_ai_chat_memory.hpp"

#include "base/db/offload.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec.hpp"
#include "core/time_util.hpp"
#include "core/token_util.hpp"

namespace velmora {

namespace {

using MemoryRow = entity::ai_chat_memory::Model;

// Decryption happens here, so both ways load can reach the row give it back already decrypted; a
// missing row stays an empty optional.
std::optional<MemoryRow> read_memory(db::Database& db, const std::string& chat_id) {
    auto row = db.with([&](db::Connection& c) { return db::Table<MemoryRow>::select_by_id(c, chat_id); });
    if (row) entity::decrypt_sensitive(*row);
    return row;
}

}  // namespace

AiChatMemoryService::Task<AiChatMemoryService::LoadedMemory> AiChatMemoryService::load(std::string chat_id) const {
    // Read where it is asked when a connection is free at once: a read by
    // key takes microseconds, the hand-off to the blocking pool and back
    // several times that, and a round's opening waits for it.
    auto db = dao()->get_conn();
    std::optional<MemoryRow> row;
    // Tells "not read yet" from "read, but no row": an empty `row` alone could mean either, and a
    // chat without memory would be read twice.
    bool here = false;
    {
        const db::Immediate now;
        try {
            row = read_memory(*db, chat_id);
            here = true;
        } catch (...) {
            // Only a refusal by the guard falls through to the pool; a real read or decryption
            // error goes to the caller. The retry waits until after the block because co_await is
            // not allowed inside a catch handler.
            if (!db::Immediate::refused()) throw;
        }
    }
    // Capturing by reference holds because the coroutine's frame keeps `db` and `chat_id` alive
    // while it is suspended here.
    if (!here) row = co_await db::offload([&] { return read_memory(*db, chat_id); });
    if (!row) co_return LoadedMemory{};
    co_return entity::ai_chat_memory::load_memory(&row->messages);
}

// Encoding is done when the step is built, not when it runs, so the step carries the memory as it
// was at this call. The text travels beside the row, whose own messages are not set here.
dao_unit::Step AiChatMemoryService::save_step(std::string chat_id, LoadedMemory memory) const {
    entity::ai_chat_memory::Model row;
    row.id = std::move(chat_id);
    row.timestamp = time_util::now_millis();
    auto text = entity::ai_chat_memory::memory_payload(std::move(memory)).dump();
    // Must be taken before `text` is moved into the closure below.
    const bool bulk = text.size() > dao_unit::kShortBytes;
    // Whether the row is new is settled inside the write, under the table's lock.
    return dao_unit::Step{dao()->write_lock(),
                          [sealed = AiChatMemoryDao::sealed_for_update(std::move(row)),
                           text = std::move(text)](db::Connection& c) { AiChatMemoryDao::save_in(c, sealed, text); },
                          [] {}, bulk};
}

AiChatMemoryService::Task<void> AiChatMemoryService::save_turns(std::string chat_id, std::string summary,
                                                               std::vector<MemoryTurn> turns,
                                                               std::optional<ChatScene> scene) const {
    std::vector<dao_unit::Step> steps;
    steps.push_back(save_step(std::move(chat_id), LoadedMemory{std::move(summary), std::move(turns), std::move(scene)}));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

AiChatMemoryService::Task<void> AiChatMemoryService::delete_by_chat_id(std::string chat_id) const {
    std::vector<dao_unit::Step> steps;
    steps.push_back(dao_unit::delete_where(*snapshots_->get_dao(), "chat_id",
                                           &entity::ai_chat_memory_snapshot::Model::chat_id, chat_id));
    // Comes last also because it moves `chat_id` away, which the snapshot step above still needs.
    steps.push_back(dao_unit::delete_row(*dao(), std::move(chat_id)));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

std::vector<AiChatMemoryService::MemoryTurn> AiChatMemoryService::flat_turns(std::vector<nlohmann::json> messages) {
    std::vector<MemoryTurn> out;
    if (!messages.empty()) out.push_back({"", std::move(messages)});
    return out;
}

namespace {

// Each thread writes its estimates' texts into one buffer, so a message is
// not copied at every doubling of a fresh string; a large one is let go after.
constexpr std::size_t kKeptBuffer = 64 * 1024;

template <class T>
std::uint64_t json_tokens(const T& value) {
    // Clearing keeps the capacity, so later calls on the same thread reuse the allocation.
    thread_local std::string text;
    text.clear();
    std::uint64_t tokens = 0;
    try {
        json::append_text(text, value);
        // At least 1 for whatever could be written, which leaves 0 to mean a failure.
        tokens = std::max<std::uint64_t>(1, token_util::estimate_text_tokens(text));
    } catch (const std::exception&) {
        tokens = 0;
    }
    // Swapping with a temporary frees the memory, which clear() would not; this also runs after a
    // failed write.
    if (text.capacity() > kKeptBuffer) std::string().swap(text);
    return tokens;
}

constexpr std::uint64_t kImageTokens = 1600;

}  // namespace

std::uint64_t AiChatMemoryService::estimate_json_tokens(const kiln_core::Message& message) {
    return json_tokens(message);
}

// Messages without an image are measured whole. One with an image is summed by part, so the
// image's data never enters the text estimate: a text part of 20 tokens and two images give 20 + 2
// * 1600 = 3220.
std::uint64_t AiChatMemoryService::estimate_messages_tokens(const std::vector<kiln_core::Message>& messages) {
    std::uint64_t total = 0;
    for (const auto& m : messages) {
        // Null for other kinds of message, which are therefore measured by their full JSON text.
        const auto* user = std::get_if<kiln_core::UserMessage>(&m);
        const bool has_image = user && std::any_of(user->content.begin(), user->content.end(), [](const auto& part) {
                                   return std::holds_alternative<kiln_core::Image>(part);
                               });
        if (!has_image) {
            total += estimate_json_tokens(m);
            continue;
        }
        std::uint64_t sum = 0;
        for (const auto& part : user->content) {
            // A part that cannot be written adds 0 and the others still count.
            sum += std::holds_alternative<kiln_core::Image>(part) ? kImageTokens : json_tokens(part);
        }
        total += std::max<std::uint64_t>(1, sum);
    }
    return total;
}

VELMORA_COMPONENT(AiChatMemoryService, 200, [](AppRegistry& app) {
    return std::make_shared<AiChatMemoryService>(app.require<AiChatMemoryDao>(),
                                                 app.require<AiChatMemorySnapshotService>());
});

}  // namespace velmora
