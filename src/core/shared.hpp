// A reference-counted handle to one value behind its own reader-writer lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/json/codec.hpp"

namespace velmora {

// Copies of a handle share one cell; the value lives until the last handle
// goes. The lock is a blocking one: hold a guard only for a copy or an
// in-place change, never across a wait.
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
        explicit ReadGuard(const auto& cell) : lock_(cell.mutex), value_(&cell.value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class Shared;
        explicit WriteGuard(auto& cell) : lock_(cell.mutex), value_(&cell.value) {}
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    ReadGuard read() const { return ReadGuard(*cell_); }
    WriteGuard write() const { return WriteGuard(*cell_); }
    // A copy of the value, taken under the read lock.
    T get() const { return *read(); }
    // Whether both handles reach the same cell.
    bool same(const Shared& other) const noexcept { return cell_ == other.cell_; }
    long use_count() const noexcept { return cell_.use_count(); }

private:
    struct Cell {
        explicit Cell(T v) : value(std::move(v)) {}
        mutable std::shared_mutex mutex;
        T value;
    };
    std::shared_ptr<Cell> cell_;
};

// A shared row is written exactly as its value, under the read lock.
template <class T>
void json_write(json::Writer& w, const Shared<T>& shared) {
    auto guard = shared.read();
    json::write(w, *guard);
}

}  // namespace velmora
