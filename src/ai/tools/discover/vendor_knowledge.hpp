// The SNMP vendor knowledge base stored in the program: per device maker (by
// its private enterprise number) candidate OIDs of common indicators, and
// generic candidates for any device. Parsed strictly on first use; a failed
// parse is not kept, so the next call tries again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

struct KnowledgeCandidate {
    std::string oid;
    std::string op;
    std::optional<std::string> desc;
    std::optional<std::string> expr;
    std::optional<bool> paired;
};

struct KnowledgeIndicator {
    std::string name;
    std::vector<KnowledgeCandidate> candidates;
};

struct KnowledgeVendor {
    std::uint32_t enterprise = 0;
    std::string name;
    std::vector<KnowledgeIndicator> indicators;
};

struct VendorKnowledge {
    std::vector<KnowledgeIndicator> generic;
    std::vector<KnowledgeVendor> vendors;

    // The first vendor with this enterprise number.
    const KnowledgeVendor* find(std::uint32_t enterprise) const;
};

VELMORA_JSON(KnowledgeCandidate, (oid, op, desc, expr, paired))
VELMORA_JSON_OPTIONS(KnowledgeCandidate, o) { o.omit_none({"desc", "expr", "paired"}); }
VELMORA_JSON(KnowledgeIndicator, (name, candidates))
VELMORA_JSON(KnowledgeVendor, (enterprise, name, indicators))
VELMORA_JSON(VendorKnowledge, (generic, vendors))

// The parsed document; Error "failed to parse vendor OID knowledge base: {}".
std::shared_ptr<const VendorKnowledge> vendor_knowledge();

namespace vendor_knowledge_detail {
// The stored document.
std::string_view document();
// Replaces the document read by later first uses and forgets a parsed one;
// none restores the stored one. For tests.
void replace_document(std::optional<std::string> text);
}  // namespace vendor_knowledge_detail

}  // namespace velmora
