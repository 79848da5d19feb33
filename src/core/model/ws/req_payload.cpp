/*
 * Instantiates the codecs of the records declared in the header and adds by hand what the macros
 * do not cover. A keyboard or mouse input is first read as a whole JSON tree; its "kind" picks an
 * index, and the index picks the reader that converts the same tree into one alternative of the
 * variant. The name table, the reader table and the variant share that index, so their orders must
 * agree.
 */
#include "core/model/ws/req_payload.hpp"

#include <nlohmann/json.hpp>

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::WindowSize);
VELMORA_JSON_IMPL(velmora::ReqChatImage);
VELMORA_JSON_IMPL(velmora::ReqChatContextPayload);
VELMORA_JSON_IMPL(velmora::ShellOpen);
VELMORA_JSON_IMPL(velmora::ShellSnapshotReport);
VELMORA_JSON_IMPL(velmora::SshOpen);
VELMORA_JSON_IMPL(velmora::TelnetOpen);
VELMORA_JSON_IMPL(velmora::RdpOpen);
VELMORA_JSON_IMPL(velmora::SerialOpen);
VELMORA_JSON_IMPL(velmora::SshAuthAnswerData);
VELMORA_JSON_IMPL(velmora::RdpFocus);
VELMORA_JSON_IMPL(velmora::RdpScancode);
VELMORA_JSON_IMPL(velmora::RdpUnicode);
VELMORA_JSON_IMPL(velmora::RdpMouse);
VELMORA_JSON_IMPL(velmora::RdpMove);
VELMORA_JSON_IMPL(velmora::RdpMoveRelative);
VELMORA_JSON_IMPL(velmora::RdpWheel);
VELMORA_JSON_IMPL(velmora::RdpSync);
VELMORA_JSON_IMPL(velmora::FileKind);
VELMORA_JSON_IMPL(velmora::SftpOpen);
VELMORA_JSON_IMPL(velmora::SftpClientRef);
VELMORA_JSON_IMPL(velmora::SftpPathData);
VELMORA_JSON_IMPL(velmora::SftpStatData);
VELMORA_JSON_IMPL(velmora::SftpFileOpen);
VELMORA_JSON_IMPL(velmora::SftpChmodData);
VELMORA_JSON_IMPL(velmora::SftpCreateData);
VELMORA_JSON_IMPL(velmora::SftpDeleteData);
VELMORA_JSON_IMPL(velmora::SftpRenameData);
VELMORA_JSON_IMPL(velmora::SftpTransferData);
VELMORA_JSON_IMPL(velmora::SftpExportData);
VELMORA_JSON_IMPL(velmora::SftpTransferAnswerData);
VELMORA_JSON_IMPL(velmora::SftpTransferCancel);
VELMORA_JSON_IMPL(velmora::SftpDeleteCancel);
VELMORA_JSON_IMPL(velmora::AgentAnswerCode);
VELMORA_JSON_IMPL(velmora::ConfirmMode);
VELMORA_JSON_IMPL(velmora::AgentCancelData);
VELMORA_JSON_IMPL(velmora::AgentToolCancelData);
VELMORA_JSON_IMPL(velmora::AgentSubscribeData);
VELMORA_JSON_IMPL(velmora::AgentAnswerData);
VELMORA_JSON_IMPL(velmora::AgentConfirmModeData);
VELMORA_JSON_IMPL(velmora::AgentQuestionAnswerItem);
VELMORA_JSON_IMPL(velmora::AgentQuestionAnswerData);
VELMORA_JSON_IMPL(velmora::FileEntry);
VELMORA_JSON_IMPL(velmora::DirStatProperties);
VELMORA_JSON_IMPL(velmora::FileStatProperties);

namespace velmora {

// Takes the raw number because the answer records carry it unchecked: 0 or 5 ends in nullptr,
// which the caller must test before making a string of it. The names are literals, so nobody frees
// them.
const char* agent_answer_code_name(std::int16_t code) {
    switch (code) {
        case 1: return "Allow";
        case 2: return "Reject";
        case 3: return "AllowRemember";
        case 4: return "AllowSessionPrefix";
        default: return nullptr;
    }
}

namespace json {

namespace {
// Entry i names alternative i of RdpInput::input: "wheel" is at 5, and read_kind<5> fills an
// RdpWheel.
constexpr const char* kKinds[] = {"scancode", "unicode", "mouse", "move", "moveRelative", "wheel", "sync"};

template <std::size_t I>
void read_kind(const Value& tree, RdpInput& v) {
    using Alt = std::variant_alternative_t<I, decltype(RdpInput::input)>;
    // The conversion ends before the assignment, so one that throws leaves v as it was. The tree
    // still holds "kind" beside the alternative's own keys.
    v.input = from_value<Alt>(tree);
}
}  // namespace

// The variant is named by "kind"; its other keys are the variant's fields.
void json_read(Reader& r, RdpInput& v) {
    Value tree;
    // The whole object is read ahead, since "kind" may come after the fields it governs.
    r.read_value(tree);
    const auto& raw = tree.raw();
    // Tested first because find on an array or a number returns end() and would report a missing
    // field instead.
    if (!raw.is_object()) Reader::fail("invalid type: expected internally tagged enum RdpInput");
    auto kind = raw.find("kind");
    if (kind == raw.end()) Reader::fail("missing field `kind`");
    if (!kind->is_string()) Reader::fail("invalid type: expected variant identifier");
    const auto name = kind->get<std::string>();
    using Readers = void (*)(const Value&, RdpInput&);
    // A template argument cannot be a run-time index, hence one function pointer for each
    // alternative.
    static constexpr Readers readers[] = {read_kind<0>, read_kind<1>, read_kind<2>, read_kind<3>,
                                          read_kind<4>, read_kind<5>, read_kind<6>};
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        if (name == kKinds[i]) return readers[i](tree, v);
    }
    Reader::fail("unknown variant `" + name +
                 "`, expected one of `scancode`, `unicode`, `mouse`, `move`, `moveRelative`, `wheel`, `sync`");
}

}  // namespace json
}  // namespace velmora
