/*
 * Turns the stored JSON document into one shared, immutable VendorKnowledge on first use.
 * vendor_knowledge() returns the cached object without locking when there is one, and otherwise
 * copies the text under the mutex, parses it outside the lock and publishes the result atomically.
 * replace_document changes the source text and clears the cache.
 */
#include "ai/tools/discover/vendor_knowledge.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

VELMORA_JSON_IMPL(velmora::KnowledgeCandidate);
VELMORA_JSON_IMPL(velmora::KnowledgeIndicator);
VELMORA_JSON_IMPL(velmora::KnowledgeVendor);
VELMORA_JSON_IMPL(velmora::VendorKnowledge);

namespace velmora {

extern const char kVendorKnowledgeDocument[];

namespace {

// Set at most once; readers load it without a lock.
std::atomic<std::shared_ptr<const VendorKnowledge>> g_parsed;
std::mutex g_override_mutex;
std::optional<std::string> g_override;

}  // namespace

const KnowledgeVendor* VendorKnowledge::find(std::uint32_t enterprise) const {
    // A linear scan; the pointer returned belongs to this object, so callers must hold on to the
    // shared pointer while they use it.
    for (const auto& v : vendors)
        if (v.enterprise == enterprise) return &v;
    return nullptr;
}

std::string_view vendor_knowledge_detail::document() { return kVendorKnowledgeDocument; }

void vendor_knowledge_detail::replace_document(std::optional<std::string> text) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(text);
    g_parsed.store(nullptr);
}

std::shared_ptr<const VendorKnowledge> vendor_knowledge() {
    if (auto parsed = g_parsed.load()) return parsed;
    std::string text;
    {
        std::lock_guard lock(g_override_mutex);
        text = g_override ? *g_override : std::string(vendor_knowledge_detail::document());
    }
    std::shared_ptr<const VendorKnowledge> fresh;
    try {
        fresh = std::make_shared<const VendorKnowledge>(json::from_text<VendorKnowledge>(text));
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to parse vendor OID knowledge base: {}", e.what()));
    }
    // The first stored value wins; a parse that lost the race is dropped.
    std::shared_ptr<const VendorKnowledge> none;
    if (g_parsed.compare_exchange_strong(none, fresh)) return fresh;
    // The failed exchange has loaded the stored value into none, so the losing caller returns the
    // winner's object and not null.
    return none;
}

}  // namespace velmora
