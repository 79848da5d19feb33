#include "protocol/rdp/core/errinfo.hpp"

#include <fmt/format.h>

namespace velmora::rdp::errinfo {

namespace {

const char* text(std::uint32_t code) {
    switch (code) {
        case 0x00000000: return "No error";
        case 0xFFFFFFFF: return "No error information available.";
        case 0x0001: return "The disconnection was initiated by an administrative tool on the server in another session.";
        case 0x0002: return "The disconnection was due to a forced logoff initiated by an administrative tool on the server in another session.";
        case 0x0003: return "The idle session limit timer on the server has elapsed.";
        case 0x0004: return "The active session limit timer on the server has elapsed.";
        case 0x0005: return "Another user connected to the server, forcing the disconnection of the current connection.";
        case 0x0006: return "The server ran out of available memory resources.";
        case 0x0007: return "The server denied the connection.";
        case 0x0009: return "The user cannot connect to the server due to insufficient access privileges.";
        case 0x000A: return "The server does not accept saved user credentials and requires that the user enter their credentials for each connection.";
        case 0x000B: return "The disconnection was initiated by an administrative tool on the server running in the user's session.";
        case 0x000C: return "The disconnection was initiated by the user logging off their session on the server.";
        case 0x000F: return "The display driver in the remote session did not report any status within the time allotted for startup.";
        case 0x0010: return "The DWM process running in the remote session terminated unexpectedly.";
        case 0x0011: return "The display driver in the remote session was unable to complete all the tasks required for startup.";
        case 0x0012: return "The display driver in the remote session started up successfully, but due to internal failures was not usable by the remoting stack.";
        case 0x0017: return "The Winlogon process running in the remote session terminated unexpectedly.";
        case 0x0018: return "The CSRSS process running in the remote session terminated unexpectedly.";
        case 0x0100: return "An internal error has occurred in the Terminal Services licensing component.";
        case 0x0101: return "A Remote Desktop License Server could not be found to provide a license.";
        case 0x0102: return "There are no Client Access Licenses available for the target remote computer.";
        case 0x0103: return "The remote computer received an invalid licensing message from the client.";
        case 0x0104: return "The Client Access License stored by the client has been modified.";
        case 0x0105: return "The Client Access License stored by the client is in an invalid format.";
        case 0x0106: return "Network problems have caused the licensing protocol to be terminated.";
        case 0x0107: return "The client prematurely ended the licensing protocol.";
        case 0x0108: return "A licensing message was incorrectly encrypted.";
        case 0x0109: return "The Client Access License stored by the client could not be upgraded or renewed.";
        case 0x010A: return "The remote computer is not licensed to accept remote connections.";
        case 0x0400: return "The target endpoint could not be found.";
        case 0x0402: return "The target endpoint to which the client is being redirected is disconnecting from the Connection Broker.";
        case 0x0404: return "An error occurred while the connection was being redirected to the target endpoint.";
        case 0x0405: return "An error occurred while the target endpoint (a virtual machine) was being awakened.";
        case 0x0406: return "An error occurred while the target endpoint (a virtual machine) was being started.";
        case 0x0407: return "The IP address of the target endpoint (a virtual machine) cannot be determined.";
        case 0x0408: return "There are no available endpoints in the pool managed by the Connection Broker.";
        case 0x0409: return "Processing of the connection has been canceled.";
        case 0x0410: return "The settings contained in the routingToken field of the X.224 Connection Request PDU cannot be validated.";
        case 0x0411: return "A time-out occurred while the target endpoint (a virtual machine) was being started.";
        case 0x0412: return "A session monitoring error occurred while the target endpoint (a virtual machine) was being started.";
        case 0x10C9: return "Unknown pduType2 field in a received Share Data Header.";
        case 0x10CA: return "Unknown pduType field in a received Share Control Header.";
        case 0x10CB: return "An out-of-sequence Slow-Path Data PDU has been received.";
        case 0x10CD: return "An out-of-sequence Slow-Path Non-Data PDU has been received.";
        case 0x10CE: return "A Control PDU has been received with an invalid action field.";
        case 0x10CF: return "One of two possible errors: A Slow-Path Input Event has been received with an invalid messageType field. A Fast-Path Input Event has been received with an invalid eventCode field.";
        case 0x10D0: return "One of two possible errors: A Slow-Path Mouse Event or Extended Mouse Event has been received with an invalid pointerFlags field. A Fast-Path Mouse Event or Fast-Path Extended Mouse Event has been received with an invalid pointerFlags field.";
        case 0x10D1: return "An invalid Refresh Rect PDU has been received.";
        case 0x10D2: return "The server failed to construct the GCC Conference Create Response user data.";
        case 0x10D3: return "Processing during the Channel Connection phase of the RDP Connection Sequence has failed.";
        case 0x10D4: return "A Confirm Active PDU was received from the client with an invalid shareID field.";
        case 0x10D5: return "A Confirm Active PDU was received from the client with an invalid originatorID field.";
        case 0x10DA: return "There is not enough data to process a Persistent Key List PDU.";
        case 0x10DB: return "A Persistent Key List PDU marked as PERSIST_PDU_FIRST (0x01) was received after the reception of a prior Persistent Key List PDU also marked as PERSIST_PDU_FIRST.";
        case 0x10DC: return "A Persistent Key List PDU was received which specified a total number of bitmap cache entries larger than 262144.";
        case 0x10DD: return "A Persistent Key List PDU was received which specified an invalid total number of keys for a bitmap cache.";
        case 0x10DE: return "There is not enough data to process Input Event PDU Data or a Fast-Path Input Event PDU.";
        case 0x10DF: return "There is not enough data to process the shareDataHeader, NumInfoBlocks, Pad1, and Pad2 fields of the Bitmap Cache Error PDU Data.";
        case 0x10E0: return "One of two possible errors: The dataSignature field of the Fast-Path Input Event PDU does not contain enough data. The fipsInformation and dataSignature fields of the Fast-Path Input Event PDU do not contain enough data.";
        case 0x10E1: return "One of two possible errors: There is not enough data in the Client Network Data to read the virtual channel configuration data. There is not enough data to read a complete Channel PDU Header.";
        case 0x10E2: return "One of four possible errors: There is not enough data to process Control PDU Data. There is not enough data to read a complete Share Control Header. There is not enough data to read a complete Share Data Header of a Slow-Path Data PDU. There is not enough data to process Font List PDU Data.";
        case 0x10E3: return "One of two possible errors: There is not enough data to process Suppress Output PDU Data. The allowDisplayUpdates field of the Suppress Output PDU Data is invalid.";
        case 0x10E5: return "One of two possible errors: There is not enough data to read the shareControlHeader, shareID, originatorID, lengthSourceDescriptor, and lengthCombinedCapabilities fields of the Confirm Active PDU Data. There is not enough data to read the sourceDescriptor, numberCapabilities, pad2Octets, and capabilitySets fields of the Confirm Active PDU Data.";
        case 0x10E7: return "There is not enough data to read the capabilitySetType and the lengthCapability fields in a received Capability Set.";
        case 0x10E8: return "A Capability Set has been received with a lengthCapability field that contains a value greater than the total length of the data received.";
        case 0x10E9: return "One of two possible errors: Both the colorPointerCacheSize and pointerCacheSize fields in the Pointer Capability Set are set to zero. The pointerCacheSize field in the Pointer Capability Set is not present, and the colorPointerCacheSize field is set to zero.";
        case 0x10EA: return "The capabilities received from the client in the Confirm Active PDU were not accepted by the server.";
        case 0x10EC: return "An error occurred while using the bulk compressor to decompress a Virtual Channel PDU.";
        case 0x10ED: return "An invalid bulk compression package was specified in the flags field of the Channel PDU Header.";
        case 0x10EF: return "An invalid MCS channel ID was specified in the mcsPdu field of the Virtual Channel PDU.";
        case 0x10F0: return "The client requested more than the maximum allowed 31 static virtual channels in the Client Network Data.";
        case 0x10F3: return "The INFO_RAIL flag (0x00008000) MUST be set in the flags field of the Info Packet as the session on the remote server can only host remote applications.";
        case 0x10F4: return "The client sent a Persistent Key List PDU without including the prerequisite Revision 2 Bitmap Cache Capability Set in the Confirm Active PDU.";
        case 0x10F5: return "The NumInfoBlocks field in the Bitmap Cache Error PDU Data is inconsistent with the amount of data in the Info field.";
        case 0x10F6: return "There is not enough data to process an Offscreen Bitmap Cache Error PDU.";
        case 0x10F7: return "There is not enough data to process a DrawNineGrid Cache Error PDU.";
        case 0x10F8: return "There is not enough data to process a GDI+ Error PDU.";
        case 0x1111: return "There is not enough data to read a Basic Security Header.";
        case 0x1112: return "There is not enough data to read a Non-FIPS Security Header or FIPS Security Header.";
        case 0x1113: return "There is not enough data to read the basicSecurityHeader and length fields of the Security Exchange PDU Data.";
        case 0x1114: return "There is not enough data to read the CodePage, flags, cbDomain, cbUserName, cbPassword, cbAlternateShell, cbWorkingDir, Domain, UserName, Password, AlternateShell, and WorkingDir fields in the Info Packet";
        case 0x1115: return "There is not enough data to read the CodePage, flags, cbDomain, cbUserName, cbPassword, cbAlternateShell, and cbWorkingDir fields in the Info Packet.";
        case 0x1116: return "There is not enough data to read the clientAddressFamily and cbClientAddress fields in the Extended Info Packet.";
        case 0x1117: return "There is not enough data to read the clientAddress field in the Extended Info Packet.";
        case 0x1118: return "There is not enough data to read the cbClientDir field in the Extended Info Packet.";
        case 0x1119: return "There is not enough data to read the clientDir field in the Extended Info Packet.";
        case 0x111A: return "There is not enough data to read the clientTimeZone field in the Extended Info Packet.";
        case 0x111B: return "There is not enough data to read the clientSessionId field in the Extended Info Packet.";
        case 0x111C: return "There is not enough data to read the performanceFlags field in the Extended Info Packet.";
        case 0x111D: return "There is not enough data to read the cbAutoReconnectCookie field in the Extended Info Packet.";
        case 0x111E: return "There is not enough data to read the autoReconnectCookie field in the Extended Info Packet.";
        case 0x111F: return "The cbAutoReconnectCookie field in the Extended Info Packet contains a value which is larger than the maximum allowed length of 128 bytes.";
        case 0x1120: return "There is not enough data to read the clientAddressFamily and cbClientAddress fields in the Extended Info Packet.";
        case 0x1121: return "There is not enough data to read the clientAddress field in the Extended Info Packet.";
        case 0x1122: return "There is not enough data to read the cbClientDir field in the Extended Info Packet.";
        case 0x1123: return "There is not enough data to read the clientDir field in the Extended Info Packet.";
        case 0x1124: return "There is not enough data to read the clientTimeZone field in the Extended Info Packet.";
        case 0x1125: return "There is not enough data to read the clientSessionId field in the Extended Info Packet.";
        case 0x1126: return "There is not enough data to read the reserved1 and reserved2 fields in the Extended Info Packet.";
        case 0x1129: return "The monitorCount field in the Client Monitor Data is invalid.";
        case 0x112A: return "The server-side decompression buffer is invalid, or the size of the decompressed VC data exceeds the chunking size specified in the Virtual Channel Capability Set.";
        case 0x112B: return "The size of a received Virtual Channel PDU exceeds the chunking size specified in the Virtual Channel Capability Set.";
        case 0x112C: return "There is not enough data to read a TS_FRAME_ACKNOWLEDGE_PDU.";
        case 0x112D: return "The graphics mode requested by the client is not supported by the server.";
        case 0x112E: return "The server-side graphics subsystem failed to reset.";
        case 0x112F: return "The server-side graphics subsystem is in an error state and unable to continue graphics encoding.";
        case 0x1130: return "There is not enough data to read the cbDynamicDSTTimeZoneKeyName field in the Extended Info Packet.";
        case 0x1131: return "The length reported in the cbDynamicDSTTimeZoneKeyName field of the Extended Info Packet is too long.";
        case 0x1132: return "The dynamicDaylightTimeDisabled field is not present in the Extended Info Packet.";
        case 0x1133: return "An error occurred when processing dynamic virtual channel data.";
        case 0x1134: return "The width or height of the virtual desktop defined by the monitor layout in the Client Monitor Data is larger than the maximum allowed value of 32,766.";
        case 0x1135: return "The monitor geometry defined by the Client Monitor Data is invalid.";
        case 0x1136: return "The monitorCount field in the Client Monitor Data is too large.";
        case 0x1191: return "An attempt to update the session keys while using Standard RDP Security mechanisms failed.";
        case 0x1192: return "One of two possible error conditions: Decryption using Standard RDP Security mechanisms failed. Session key creation using Standard RDP Security mechanisms failed.";
        case 0x1193: return "Encryption using Standard RDP Security mechanisms failed.";
        case 0x1194: return "Failed to find a usable Encryption Method in the encryptionMethods field of the Client Security Data.";
        case 0x1195: return "Unencrypted data was encountered in a protocol stream which is meant to be encrypted with Standard RDP Security mechanisms.";
        case 0x1196: return "The server could not decrypt data sent with Standard RDP Security mechanisms.";
        default: return "The server disconnected the connection.";
    }
}

}  // namespace

std::string describe(std::uint32_t code) { return fmt::format("{} (errorInfo=0x{:08x})", text(code), code); }

}  // namespace velmora::rdp::errinfo
