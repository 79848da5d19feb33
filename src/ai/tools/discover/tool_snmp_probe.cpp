/*
 * Runs one SNMP get, walk or suggest against a device and returns the result as JSON text. call()
 * checks the arguments, has the collector build a client for the device, and branches on op. get
 * and walk turn the reply's bindings into rows, while suggest reads two system objects and looks
 * the device's enterprise number up in the vendor knowledge base. Errors caught on the way become
 * AiToolError texts through fail(). start() must have run before the manager knows the tool.
 */
#include "ai/tools/discover/tool_snmp_probe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "collect/collector/impl/collector_snmp.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "protocol/snmp/client.hpp"

namespace velmora {
VELMORA_JSON(ToolSnmpProbeArgs, (device_id, op, oids, max_rows))
VELMORA_JSON_OPTIONS(ToolSnmpProbeArgs, o) { o.defaults({"oids"}); }
VELMORA_JSON(ToolSnmpProbeRow, (oid, value_type, value))
VELMORA_JSON(ToolSnmpProbeOutput, (device_id, op, rows, truncated, sys_descr, sys_object_id, vendor, vendor_indicators,
                                   generic_indicators))
VELMORA_JSON_OPTIONS(ToolSnmpProbeOutput, o) {
    // Fields that do not belong to an operation stay out of the reply: suggest fills no rows, and
    // get and walk fill none of the system, vendor or generic fields.
    o.omit_empty({"rows"}).omit_none(
        {"truncated", "sys_descr", "sys_object_id", "vendor", "vendor_indicators", "generic_indicators"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolSnmpProbeArgs);
VELMORA_JSON_IMPL(velmora::ToolSnmpProbeRow);
VELMORA_JSON_IMPL(velmora::ToolSnmpProbeOutput);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// Both constants are used twice, parsed for the request and compared as text with the reply in
// binding(), so they must be spelled just as Oid::to_string prints them.
constexpr const char* kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

std::string_view type_name(snmp::SnmpKind kind) {
    using K = snmp::SnmpKind;
    switch (kind) {
    case K::Integer: return "INTEGER";
    case K::OctetString: return "STRING";
    case K::Null: return "NULL";
    case K::ObjectIdentifier: return "OID";
    case K::IpAddress: return "IpAddress";
    case K::Counter32: return "Counter32";
    case K::Gauge32: return "Gauge32";
    case K::TimeTicks: return "TimeTicks";
    case K::Opaque: return "Opaque";
    case K::Counter64: return "Counter64";
    case K::NoSuchObject: return "noSuchObject";
    case K::NoSuchInstance: return "noSuchInstance";
    case K::EndOfMibView: return "endOfMibView";
    }
    // Reached only by a value outside the listed enumerators. A new SnmpKind needs its own case
    // above, or its rows would be labelled NULL.
    return "NULL";
}

// These three kinds are markers an agent returns in place of a value for one OID, while the
// request as a whole succeeds.
bool is_exception(snmp::SnmpKind kind) {
    return kind == snmp::SnmpKind::NoSuchObject || kind == snmp::SnmpKind::NoSuchInstance ||
           kind == snmp::SnmpKind::EndOfMibView;
}

// Exception markers are kept as rows, so a get of an absent instance shows up with a value_type
// such as noSuchInstance instead of vanishing from the reply.
std::vector<ToolSnmpProbeRow> rows_of(const std::vector<snmp::VarBind>& binds) {
    std::vector<ToolSnmpProbeRow> rows;
    rows.reserve(binds.size());
    for (const auto& b : binds) rows.push_back({b.oid.to_string(), std::string(type_name(b.value.kind)), b.value.to_string()});
    return rows;
}

// The pointer leads into binds and is valid only while that vector lives unchanged. The first
// match wins, and nullptr means the reply has no such OID.
const snmp::VarBind* binding(const std::vector<snmp::VarBind>& binds, std::string_view oid) {
    for (const auto& b : binds)
        if (b.oid.to_string() == oid) return &b;
    return nullptr;
}

// An absent binding and an exception marker both give none, so marker text never ends up in
// sys_descr or sys_object_id.
std::optional<std::string> find_value(const std::vector<snmp::VarBind>& binds, std::string_view oid) {
    const auto* b = binding(binds, oid);
    if (!b || is_exception(b->value.kind)) return std::nullopt;
    return b->value.to_string();
}

// Takes the arc right after 1.3.6.1.4.1, the root of private enterprise numbers. For example,
// 1.3.6.1.4.1.4242.7 gives 4242, while 1.3.6.1.4.1 alone or an OID under another root gives none.
std::optional<std::uint32_t> resolve_enterprise(const std::vector<snmp::VarBind>& binds) {
    const auto* b = binding(binds, kSysObjectId);
    if (!b || b->value.kind != snmp::SnmpKind::ObjectIdentifier) return std::nullopt;
    const auto& arcs = b->value.oid.arcs;
    static const std::uint32_t kPrefix[] = {1, 3, 6, 1, 4, 1};
    // The size test must come first: it keeps both the six-arc comparison and the read of arcs[6]
    // inside the vector.
    if (arcs.size() < 7 || !std::equal(std::begin(kPrefix), std::end(kPrefix), arcs.begin())) return std::nullopt;
    return arcs[6];
}

}  // namespace

std::size_t ToolSnmpProbe::row_limit(std::optional<std::uint64_t> max_rows) {
    const std::uint64_t n = max_rows.value_or(kDefaultRows);
    // Clamped while still 64 bits wide, so a huge request such as 5000000000 becomes 200 before
    // the narrowing and cannot wrap to a small number.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kMaxRows));
}

std::string ToolSnmpProbe::description() const {
    return "对设备做一次 SNMP 探测，只读，不落任何指标。op=get 精确取值（等价 snmpget，oids 填精确实例）；op=walk "
           "遍历子树（等价 snmpwalk，oids 只填一个根）；op=suggest 先实测这台设备的 sysObjectID/sysDescr，"
           "再返回该设备所属厂商的候选监控 OID（CPU/内存/温度等，含通用兜底候选）。suggest "
           "只回当前这台设备厂商的切片，没有查询整个厂商库的入口，设备不可达时什么都不返回。前提：设备已在编辑页启用 SNMP "
           "并配好团体字。标准流程：suggest 拿候选 → walk/get 逐个实测确认存在且是数字 → 才写指标。";
}

// The default of 50 rows and the cap of 200 are written out in the max_rows text, so a change to
// kDefaultRows or kMaxRows has to be repeated there.
kiln_agent::Value ToolSnmpProbe::parameters() const {
    njson properties = {
        {"device_id",
         {{"type", "string"}, {"description", "设备 id，取自用户的 @[device] 引用或 select_all_device 的返回，不是设备名"}}},
        {"op",
         {{"type", "string"},
          {"enum", {"get", "walk", "suggest"}},
          {"description",
           "get=精确取值（可多个 OID）；walk=遍历子树（只能一个根 OID）；suggest=按设备实测的 sysObjectID "
           "返回该厂商候选监控 OID，不需要 oids"}}},
        {"oids",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "数字 OID，如 1.3.6.1.2.1.1.5.0；walk 时填子树根如 1.3.6.1.2.1.2.2.1.10；suggest 时不填"}}},
        {"max_rows",
         {{"type", "integer"}, {"description", "walk 最多返回多少行，默认 50，上限 200；行数超出会置 truncated=true"}}},
    };
    // oids is not listed as required because suggest works without it; call() itself rejects an
    // empty list for the other operations.
    return kiln_agent::Value(
        njson{{"type", "object"}, {"properties", properties}, {"required", {"device_id", "op"}}});
}

awaitable<std::string> ToolSnmpProbe::call(Args args, kiln_agent::ToolContext& ctx) const {
    ToolSnmpProbeOutput out;
    out.device_id = std::string(utf8_util::trim(args.device_id));
    out.op = args.op;
    if (out.device_id.empty()) fail("device_id must not be empty");

    std::shared_ptr<snmp::SnmpClient> client;
    std::optional<std::string> failure;
    try {
        client = co_await snmp_->build_client(out.device_id);
    } catch (const std::exception& e) {
        // The text is only stored here and raised after the handler has ended. The SNMP requests
        // below use the same pattern but catch only SnmpError, so other exceptions pass through
        // them unchanged.
        failure = detailed(e);
    }
    if (failure) fail(std::move(*failure));

    if (args.op == "suggest") {
        std::vector<snmp::Oid> system;
        system.push_back(snmp::Oid::from_str(kSysObjectId));
        system.push_back(snmp::Oid::from_str(kSysDescr));
        std::vector<snmp::VarBind> binds;
        try {
            binds = co_await client->get(std::move(system));
        } catch (const snmp::SnmpError& e) {
            failure = fmt::format("SNMP system info probe failed: {}", e.message());
        }
        if (failure) fail(std::move(*failure));
        out.sys_object_id = find_value(binds, kSysObjectId);
        out.sys_descr = find_value(binds, kSysDescr);
        std::shared_ptr<const VendorKnowledge> knowledge;
        try {
            // Loaded only after the device has answered, so a failed probe ends the call before
            // any candidates are returned.
            knowledge = vendor_knowledge();
        } catch (const std::exception& e) {
            failure = detailed(e);
        }
        if (failure) fail(std::move(*failure));
        // A device with no usable enterprise number, or one the knowledge base lacks, leaves
        // vendor and vendor_indicators unset and still receives the generic candidates.
        if (auto enterprise = resolve_enterprise(binds)) {
            if (const auto* vendor = knowledge->find(*enterprise)) {
                out.vendor = vendor->name;
                out.vendor_indicators = vendor->indicators;
            }
        }
        out.generic_indicators = knowledge->generic;
    } else {
        // Checked before op is recognised, so an unknown op without OIDs is reported as missing
        // oids.
        if (args.oids.empty()) fail("oids must not be empty");
        std::vector<snmp::Oid> oids;
        for (const auto& text : args.oids) {
            try {
                // The first malformed OID ends the call before anything is requested for the list.
                oids.push_back(snmp::Oid::from_str(text));
            } catch (const snmp::SnmpError&) {
                failure = fmt::format("invalid OID format: {}", text);
            }
            if (failure) fail(std::move(*failure));
        }
        const std::size_t limit = row_limit(args.max_rows);
        if (args.op == "walk") {
            if (oids.size() != 1) fail(fmt::format("walk accepts only one root OID, got {}", oids.size()));
            std::vector<snmp::VarBind> binds;
            try {
                binds = co_await client->walk(oids.front(), limit);
            } catch (const snmp::SnmpError& e) {
                failure = fmt::format("SNMP walk failed: {}", e.message());
            }
            if (failure) fail(std::move(*failure));
            // The walk was asked for no more than limit rows, so a full result is the sign that
            // the subtree may go on: with a limit of 50, 50 rows set the flag and 49 do not.
            if (binds.size() >= limit) out.truncated = true;
            out.rows = rows_of(binds);
        } else if (args.op == "get") {
            std::vector<snmp::VarBind> binds;
            try {
                binds = co_await client->get(std::move(oids));
            } catch (const snmp::SnmpError& e) {
                failure = fmt::format("SNMP get failed: {}", e.message());
            }
            if (failure) fail(std::move(*failure));
            out.rows = rows_of(binds);
        } else {
            fail(fmt::format("unrecognized operation op=\"{}\"; supported: get/walk/suggest", args.op));
        }
    }
    std::string text = json::to_text(out);
    // The published item and the returned string are the same text.
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolSnmpProbe::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSnmpProbe::start() {
    // Registers a copy of this object; the copy shares the same manager and collector through its
    // shared pointers.
    manager_->register_tool(std::make_shared<ToolSnmpProbe>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSnmpProbe, 200, [](AppRegistry& app) {
    return std::make_shared<ToolSnmpProbe>(app.require<ToolManager>(), app.require<CollectorSnmp>());
});

}  // namespace velmora
