/*
 * Keeps the state of spans, the per-thread stack that defines the current span, and the
 * process-wide recorder that is told of changes. Copies of a Span share one SpanData, so a value
 * recorded through one copy is seen through the others. Making a span, recording a field and
 * linking a cause each update the span first and then notify the recorder, if one is set, with no
 * lock of this layer held.
 */
#include "kiln/core/telemetry/span.hpp"

#include <algorithm>
#include <atomic>

namespace velmora::kiln_core::telemetry {

// The site, enabled flag and ids are set in Span::make before the span is shared and stay fixed,
// so they are read without the lock; mu guards values and follows. An entry of values belongs to
// the field at the same index in site->fields.
struct SpanData {
    const Callsite* site = nullptr;
    bool enabled = false;
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    mutable std::mutex mu;
    std::vector<FieldValue> values;  // per declared field
    std::vector<std::uint64_t> follows;
};

namespace {

std::atomic<std::uint64_t> next_id{1};

std::mutex recorder_mu;
std::shared_ptr<Recorder>& recorder_slot() {
    static std::shared_ptr<Recorder> r;
    return r;
}
// Hands out a copy of the pointer, so a recorder replaced during a callback stays alive until that
// callback returns, and the callback runs without recorder_mu.
std::shared_ptr<Recorder> recorder() {
    std::lock_guard lk(recorder_mu);
    return recorder_slot();
}

// The spans entered on this thread, innermost last; each outlives its guard.
thread_local std::vector<const Span*> entered;

int field_index(const Callsite& site, std::string_view field) {
    for (std::size_t i = 0; i < site.fields.size(); ++i) {
        if (site.fields[i] == field) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

void set_recorder(std::shared_ptr<Recorder> r) {
    std::lock_guard lk(recorder_mu);
    recorder_slot() = std::move(r);
}

// The filter is asked once, here: a later filter change does not affect an existing span. Only the
// address of the callsite is kept, so it must outlive the span and its copies. A disabled span
// still gets an id, but the recorder never hears of it.
Span Span::make(const Callsite& site, const Span& parent) {
    auto d = std::make_shared<SpanData>();
    d->site = &site;
    d->enabled = log::enabled(site.level, site.target);
    d->id = next_id.fetch_add(1);
    d->parent = parent.data_ ? parent.data_->id : 0;
    d->values.resize(site.fields.size());
    Span s(std::move(d));
    if (s.enabled()) {
        if (auto r = recorder()) r->on_new(s);
    }
    return s;
}

Span Span::current() { return entered.empty() ? Span() : *entered.back(); }
bool Span::current_enabled() noexcept { return !entered.empty() && entered.back()->enabled(); }

bool Span::enabled() const noexcept { return data_ && data_->enabled; }
bool Span::declares(std::string_view field) const noexcept {
    return enabled() && field_index(*data_->site, field) >= 0;
}
bool Span::declares_any() const noexcept { return enabled() && !data_->site->fields.empty(); }
const Callsite* Span::callsite() const noexcept { return data_ ? data_->site : nullptr; }
std::uint64_t Span::id() const noexcept { return data_ ? data_->id : 0; }
std::uint64_t Span::parent_id() const noexcept { return data_ ? data_->parent : 0; }

void Span::record(std::string_view field, FieldValue value) const {
    if (!enabled()) return;
    const int i = field_index(*data_->site, field);
    if (i < 0) return;
    {
        std::lock_guard lk(data_->mu);
        data_->values[static_cast<std::size_t>(i)] = value;
    }
    // Called after the span's lock is released, since a recorder that reads span.value() would
    // otherwise lock the same non-recursive mutex twice.
    if (auto r = recorder()) r->on_record(*this, field, value);
}

// An empty variant can mean no span data, an undeclared field or one not recorded yet.
FieldValue Span::value(std::string_view field) const {
    if (!data_) return {};
    const int i = field_index(*data_->site, field);
    if (i < 0) return {};
    std::lock_guard lk(data_->mu);
    return data_->values[static_cast<std::size_t>(i)];
}

void Span::follows_from(std::uint64_t id) const {
    // Ids start at 1, so 0 is the id of a span without data and cannot be a cause.
    if (!enabled() || id == 0) return;
    {
        std::lock_guard lk(data_->mu);
        data_->follows.push_back(id);
    }
    if (auto r = recorder()) r->on_follows_from(*this, id);
}

std::vector<std::uint64_t> Span::follows() const {
    if (!data_) return {};
    std::lock_guard lk(data_->mu);
    return data_->follows;
}

Span::Entered::Entered(const Span& s) { entered.push_back(&s); }
// Pops whatever is last, so guards must end in reverse order of entry and on the thread that made
// them.
Span::Entered::~Entered() { entered.pop_back(); }

void InMemoryRecorder::on_new(const Span& span) {
    std::lock_guard lk(mu_);
    // The stored copy shares the span's data, so fields recorded later show up in it too, whereas
    // records_ keeps each value as it was when reported.
    spans_.push_back(span);
}
void InMemoryRecorder::on_record(const Span& span, std::string_view field, const FieldValue& value) {
    std::lock_guard lk(mu_);
    records_.push_back(Record{span.id(), std::string(field), value});
}
void InMemoryRecorder::on_follows_from(const Span& span, std::uint64_t id) {
    std::lock_guard lk(mu_);
    links_.emplace_back(span.id(), id);
}
std::vector<std::pair<std::uint64_t, std::uint64_t>> InMemoryRecorder::links() const {
    std::lock_guard lk(mu_);
    return links_;
}
std::vector<Span> InMemoryRecorder::spans() const {
    std::lock_guard lk(mu_);
    return spans_;
}
std::vector<InMemoryRecorder::Record> InMemoryRecorder::records() const {
    std::lock_guard lk(mu_);
    return records_;
}

}  // namespace velmora::kiln_core::telemetry
