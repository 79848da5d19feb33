// Numeric business codes. They carry no text: the web interface maps each
// code to its own. A service fails with one by throwing `to_error(code)`
// (core/api/result_model.hpp).
#pragma once

#include <cstdint>

namespace velmora {

enum class ResultCode : std::int32_t {
    // Sign-in and account
    Unauthorized = 401,
    TokenEmpty = 40019,
    AccountTokenMissing = 40020,
    AddressMissing = 40025,
    // Settings
    ConfigMissing = 40024,
    ConfigRowProtected = 40094,  // the settings row cannot be deleted
    SuggestModelUnset = 40026,
    DiscoverModelUnset = 40054,
    // Assistant: chats, projects, providers and images
    ModelCheckFailed = 40001,
    ChatNotFound = 40011,
    ChatTitleEmpty = 40012,
    ChatRunning = 40013,
    ChatItemNotInChat = 40014,
    ChatTypeInvalid = 40015,
    ProjectNotFound = 40016,
    ProjectNameEmpty = 40017,
    ProviderNotFound = 40064,
    TokenLimitUnknown = 40085,
    ChatImagePathRefused = 40087,
    ChatImageSaveFailed = 40088,
    // Assistant: command suggestions and skills
    RunCancelled = 40002,
    SuggestProviderNotFound = 40005,
    SuggestCountInvalid = 40027,
    SkillNameEmpty = 40044,
    SkillContentEmpty = 40045,
    SkillDescriptionTooLong = 40046,
    SkillTaskIdEmpty = 40060,
    SkillGenerationRunning = 40061,
    SkillGenerationNotRunning = 40062,
    SkillSourceMissing = 40063,
    SkillAnswerUnreadable = 40083,
    // Monitoring and indicator discovery
    JobDeviceNotFound = 40018,
    IndicatorJobDeviceIdEmpty = 40047,
    IndicatorNameEmpty = 40048,
    IndicatorTransformInvalid = 40049,
    IndicatorLinkNotFound = 40050,
    ValueJobDeviceIdEmpty = 40051,
    ValueIndicatorIdEmpty = 40052,
    DiscoveryRunning = 40053,
    DiscoveryNotRunning = 40055,
    DiscoveryNotReady = 40056,
    DiscoveryCancelled = 40057,
    DiscoveryJobDeviceNotFound = 40058,
    DiscoveryDeviceNotFound = 40059,
    // Inventory and SSH shells
    GroupNotFound = 40028,
    GroupNameEmpty = 40029,
    GroupNameTaken = 40030,
    DeviceNotFound = 40068,
    ShellIdEmpty = 40077,
    DeviceIdEmpty = 40078,
    LocalDeviceShell = 40079,
    ShellNotOpen = 40080,
    ExecTimeoutZero = 40065,
    SshConfigMissing = 40081,
    ConfigIdMismatch = 40082,
    DefaultGroupDelete = 40092,
    RowExists = 40093,
    // Codes of assistant error events only
    ImagesNotAccepted = 40004,
    StreamStalled = 40089,
    // MCP servers and plan tasks
    McpServerNotFound = 40038,
    NameEmpty = 40039,
    McpCommandMissing = 40040,
    McpUrlMissing = 40041,
    McpTransportInvalid = 40042,
    McpTimeoutTooShort = 40043,
    McpArgsNotArray = 40069,
    McpEnvInvalid = 40070,
    // Cloud synchronisation
    SyncBusy = 40031,
    SyncOpInvalid = 40032,
    SyncChoiceInvalid = 40033,
    SyncPasswordTooShort = 40034,
    SyncPasswordTooLong = 40035,
    SyncPasswordWrong = 40036,
    SyncNoVerification = 40037,
    // Desktop and system utilities
    UrlEmpty = 40021,
    UrlInvalid = 40022,
    UrlSchemeInvalid = 40023,
    ClipboardWriteFailed = 40071,
    HapticInvalid = 40072,
    WindowCommandFailed = 40074,
    WindowNotFound = 40075,
    OpenUrlFailed = 40084,
    ClipboardReadFailed = 40086,
    LocalPathInvalid = 40090,
    OpenPathFailed = 40091,
};

}  // namespace velmora
