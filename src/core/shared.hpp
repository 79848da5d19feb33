// A reference-counted handle to one value behind its own reader-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <utility>

#include "core/held_locks.hpp"
#include "core/json/codec.hpp"

namespace velmora {

// Copies of a handle share one cell; the value lives until the last handle
// goes. The lock is a blocking one: hold a guard only for a copy or an
// in-place change, never across a wait, and never while the same thread
// writes the row (held_locks.hpp). The cell keeps the value's JSON text once
// it has been written, and every write guard drops it.
template <class T>
class Shared {
public:
    using value_type = T;

    explicit Shared(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}
    static Shared make(T value) { return Shared(std::move(value)); }

    class ReadGuard {
    public:
        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

    private:
        friend class Shared;
        ReadGuard(const auto& cell, const std::source_location& where)
            : hold_(&cell, false, where), lock_(cell.mutex), value_(&cell.value) {}
        held_locks::Hold hold_;
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class Shared;
        WriteGuard(auto& cell, const std::source_location& where)
            : hold_(&cell, true, where), lock_(cell.mutex), value_(&cell.value) {
            cell.version.fetch_add(1);
            cell.drop_text();
        }
        held_locks::Hold hold_;
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    ReadGuard read(const std::source_location& where = std::source_location::current()) const {
        return ReadGuard(*cell_, where);
    }
    WriteGuard write(const std::source_location& where = std::source_location::current()) const {
        return WriteGuard(*cell_, where);
    }
    // A copy of the value, taken under the read lock.
    T get(const std::source_location& where = std::source_location::current()) const { return *read(where); }
    // Whether both handles reach the same cell.
    bool same(const Shared& other) const noexcept { return cell_ == other.cell_; }
    long use_count() const noexcept { return cell_.use_count(); }
    // Changes when a write guard is taken: a reader that saw the same number
    // before and after saw no write in between.
    std::uint64_t version() const noexcept { return cell_->version.load(); }

    // Writes the value as JSON: a text writer takes the kept text, made once
    // per version of the value; every other writer gets the value's tokens.
    void write_json(json::Writer& w, const std::source_location& where = std::source_location::current()) const {
        const held_locks::Hold hold(cell_.get(), false, where);
        std::shared_lock lock(cell_->mutex);
        if (!w.takes_text()) {
            json::write(w, cell_->value);
            return;
        }
        const std::string* kept = cell_->text.load(std::memory_order_acquire);
        if (!kept) {
            auto made = std::make_unique<std::string>();
            json::TextWriter tw(*made);
            json::write(tw, cell_->value);
            const std::string* expected = nullptr;
            // Readers may race to keep it: the first one wins.
            if (cell_->text.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
                kept = made.release();
            } else {
                kept = expected;
            }
        }
        w.text(*kept);
    }

private:
    struct Cell {
        explicit Cell(T v) : value(std::move(v)) {}
        ~Cell() { drop_text(); }
        Cell(const Cell&) = delete;
        Cell& operator=(const Cell&) = delete;
        // Called with the lock held exclusively (or by the last owner): no
        // reader holds the text.
        void drop_text() { delete text.exchange(nullptr, std::memory_order_acq_rel); }
        mutable std::shared_mutex mutex;
        T value;
        // Freed only under the exclusive lock, read only under the shared one.
        mutable std::atomic<const std::string*> text{nullptr};
        std::atomic<std::uint64_t> version{0};
    };
    std::shared_ptr<Cell> cell_;
};

// A shared row is written exactly as its value, under the read lock.
template <class T>
void json_write(json::Writer& w, const Shared<T>& shared) {
    shared.write_json(w);
}

}  // namespace velmora
