// Sending application-mode frames. Command frames and control messages travel whole in one
// report; a data frame is cut into pieces of at most 39 bytes, each in its own report. Every
// send goes through the one dialog's channel and the shared staging buffer g_TxPacket, so only
// one party may send at a time (the dialog keeps identification and update workers apart).
#include "app/Reasons.h"
#include "app/globals.h"
#include "app/updateDlg.h"
#include "appmode/AppProtocol.h"
#include "platform/File.h"
#include "platform/Trace.h"

using namespace appmode;

namespace {

int WriteStaged(const uint8_t* bytes, size_t count) {
    const size_t total = StageMessage(g_TxPacket, bytes, count);
    return g_pUpdateDlg->m_hid.WriteReport(g_TxPacket, static_cast<uint32_t>(total));
}

// Why the image cannot be sent from the package, or empty when it can.
std::string UnsendableImageReason(const std::wstring& packagePath, const plat::FileBytes& package,
                                  const FwImageInfo& image) {
    const std::string name = plat::Narrow(packagePath);
    if (image.length == 0) {
        return ReasonText(Reason::kAppImageEmpty, name.c_str());
    }
    if (!package) {
        return ReasonText(Reason::kAppCannotReopenPackage, name.c_str());
    }
    const uint64_t packageBytes = package->size();
    const uint64_t imageEnd = uint64_t{image.fileOffset} + image.length;
    if (imageEnd > packageBytes) {
        return ReasonText(Reason::kAppImagePastEnd, image.length, image.fileOffset, name.c_str(),
                          static_cast<unsigned long long>(packageBytes));
    }
    return {};
}

}  // namespace

int SendShortPacket(uint8_t type, uint8_t value) {
    const auto packet = BuildShortFrame(type, value);
    return WriteStaged(packet.data(), packet.size());
}

int CUpdateDlg::SendFirmwarePacket(uint8_t command, const uint8_t* payload, int n) {
    FrameBuffer packet;
    const size_t length = BuildUpdateFrame(packet, command, payload, n);
    if (length == 0) {
        ORV_TRACE("updateDlg",
                  "SendFirmwarePacket cmd %d: payload of %d bytes does not fit a frame\n", command,
                  n);
        return command == SET_FIRMWARE_DATA ? -1 : 0;
    }

    if (command != SET_FIRMWARE_DATA) {
        plat::DebugOut("SendFirmwarePacket cmd %d\n", command);
        if (length > kReportMessageBytes) {
            ORV_TRACE("updateDlg", "command frame of %zu bytes does not fit one report\n", length);
            return 0;
        }
        return WriteStaged(packet.data(), length);
    }

    for (size_t offset = 0; offset < length;) {
        const size_t piece = DataPieceLength(length, offset);
        if (!WriteStaged(&packet[offset], piece)) {
            plat::DebugOut("WriteHid error\n");
            break;
        }
        offset += piece;
        plat::DebugOut("WriteHid %d btye sucessful\n", static_cast<int>(piece));
    }
    return -1;
}

int CUpdateDlg::SendFirmwareHeader(const FwImageInfo& image) {
    const FwImageInfo copy = image;
    // A header announces a transfer; one that cannot be completed is refused before the
    // controller starts to expect it.
    const std::string problem = UnsendableImageReason(m_FilePath, m_Package, copy);
    if (!problem.empty()) {
        FailUpdateWith(problem);
        return 0;
    }
    const auto payload = BuildHeaderPayload(copy.version, copy.address, copy.length);
    return SendFirmwarePacket(SET_FIRMWARE_HEADER, payload.data(),
                              static_cast<int>(payload.size()));
}

int CUpdateDlg::SendFirmwareData(const uint8_t* data, int n) {
    return SendFirmwarePacket(SET_FIRMWARE_DATA, data, n);
}
