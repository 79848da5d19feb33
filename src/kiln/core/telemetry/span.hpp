// A small span layer: a span is declared at a callsite with a name, a target,
// a level and a fixed list of fields that are recorded later. A span whose
// level is filtered out for its target is disabled and records nothing. The
// current span is the innermost one entered on this thread; enter spans only
// around synchronous code (never across a co_await). To keep a span current
// while an asynchronous operation runs, run it through `instrument`
// (instrument.hpp), which enters the span each time the operation resumes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::telemetry {

// Where a span is declared; its address is the callsite's identity.
struct Callsite {
    std::string name;
    std::string target;
    log::Level level;
    std::vector<std::string> fields;
};

using FieldValue = std::variant<std::monostate, std::string, std::uint64_t, std::int64_t, bool>;

struct SpanData;
class Recorder;

class Span {
public:
    Span() = default;  // a disabled span with no callsite
    // A new span at `site`, child of `parent` (none: a root).
    static Span make(const Callsite& site, const Span& parent);
    // The innermost span entered on this thread, or a disabled one.
    static Span current();

    bool enabled() const noexcept;
    bool declares(std::string_view field) const noexcept;
    bool declares_any() const noexcept;
    const Callsite* callsite() const noexcept;
    std::uint64_t id() const noexcept;
    std::uint64_t parent_id() const noexcept;
    // Does nothing on a disabled span or for a field it does not declare.
    void record(std::string_view field, FieldValue value) const;
    FieldValue value(std::string_view field) const;
    bool same_as(const Span& other) const noexcept { return data_ == other.data_; }
    // Marks this span as caused by the span `id` without being its child.
    void follows_from(std::uint64_t id) const;
    std::vector<std::uint64_t> follows() const;

    // Makes this span current until the guard ends; the span must outlive
    // the guard (the thread's list holds its address, not a copy).
    class Entered {
    public:
        explicit Entered(const Span& s);
        explicit Entered(Span&&) = delete;
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
    };
    Entered enter() const& { return Entered(*this); }
    Entered enter() const&& = delete;
    // Whether the current span is enabled, without copying it.
    static bool current_enabled() noexcept;

private:
    explicit Span(std::shared_ptr<SpanData> d) : data_(std::move(d)) {}
    std::shared_ptr<SpanData> data_;
};

// Sees every span made and every field recorded (tests install an in-memory one).
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void on_new(const Span& span) = 0;
    virtual void on_record(const Span& span, std::string_view field, const FieldValue& value) = 0;
    virtual void on_follows_from(const Span&, std::uint64_t) {}
};
void set_recorder(std::shared_ptr<Recorder> recorder);

class InMemoryRecorder : public Recorder {
public:
    struct Record {
        std::uint64_t span;
        std::string field;
        FieldValue value;
    };
    void on_new(const Span& span) override;
    void on_record(const Span& span, std::string_view field, const FieldValue& value) override;
    void on_follows_from(const Span& span, std::uint64_t id) override;
    std::vector<Span> spans() const;
    std::vector<Record> records() const;
    // (span, the span it follows from), in the order marked.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> links() const;

private:
    mutable std::mutex mu_;
    std::vector<Span> spans_;
    std::vector<Record> records_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> links_;
};

}  // namespace velmora::kiln_core::telemetry
