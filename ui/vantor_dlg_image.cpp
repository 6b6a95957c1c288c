// Image selection and the start of an upgrade.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <limits>
#include <span>

#include "device/text.h"
#include "download/win32/window_events.h"
#include "framework/file.h"
#include "framework/file_dialog.h"
#include "image/firmware_file.h"
#include "image/image.h"
#include "ui/vantor_dlg.h"

namespace vantor {

namespace {

constexpr DWORD kImageDialogFlags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
// The raw image first and by default, as always; then every file a toolchain writes that Upgrade
// reads.
constexpr const wchar_t* kImageFilter =
    L"Ostrel rom file (.rom)|*.rom|"
    L"Firmware files (.rom .hex .ihex .srec .s19 .s28 .s37 .elf)|"
    L"*.rom;*.hex;*.ihex;*.srec;*.s19;*.s28;*.s37;*.elf||";
constexpr const wchar_t* kModifiedPattern = L" %Y%m%d %H%M%S";

constexpr const wchar_t* kOpenFailed = L"File open failed.";
// The device's addresses have 24 bits: a longer image would wrap round onto the start of the flash.
constexpr const wchar_t* kTooLarge = L"Image too large (max 16 MiB).";
constexpr const wchar_t* kReadFailed = L"File read failed.";
constexpr const wchar_t* kTailTooFar = L"Image too large (last block passes 16 MiB).";
constexpr const wchar_t* kOneFileOnly = L"Drop one file only.";

// Compatibility sharing: share mode 0, so a file that another program holds open (perhaps still
// writing it) is not taken, and nobody can change it while it is read.
constexpr UINT kImageOpenFlags = fw::CFile::modeRead | fw::CFile::shareCompat;

// An image that can't be used: the reason on the status line, and Upgrade off until the next
// successful Browse.
void RefuseImage(const fw::CWnd& dialog, const wchar_t* reason) {
    dialog.GetDlgItem(IDC_STATUS).SetWindowTextW(reason);
    dialog.GetDlgItem(IDC_UPGRADE).EnableWindow(FALSE);
}

std::optional<std::wstring> ChooseWithFileDialog() {
    fw::CFileDialog dialog(nullptr, nullptr, kImageDialogFlags, kImageFilter);
    if (dialog.DoModal() != IDOK) {
        return std::nullopt;
    }
    return dialog.GetPathName();
}

}  // namespace

void CVantorDlg::OnBnClickedBrowse() {
    const std::optional<std::wstring> chosen =
        m_chooseImage ? m_chooseImage(*this) : ChooseWithFileDialog();
    if (chosen) {
        SelectImage(*chosen);
    }
}

LRESULT CVantorDlg::OnDropFiles(WPARAM wParam, LPARAM) {
    const auto drop = reinterpret_cast<HDROP>(wParam);
    const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    std::wstring path;
    if (count == 1) {
        const UINT length = ::DragQueryFileW(drop, 0, nullptr, 0);
        path.resize(length + 1);
        path.resize(::DragQueryFileW(drop, 0, path.data(), length + 1));
    }
    ::DragFinish(drop);
    // Browse is disabled during a job and without a loader: a drop then is ignored the same way.
    if (m_flags.running || !m_flags.connected || count == 0) {
        return 0;
    }
    if (count > 1) {
        GetDlgItem(IDC_STATUS).SetWindowTextW(kOneFileOnly);
        return 0;
    }
    SelectImage(path);
    return 0;
}

LRESULT CVantorDlg::OnStartupImage(WPARAM, LPARAM) {
    // Without a loader Browse is disabled: the file waits for one to be plugged in, so an operator
    // who starts with a file before plugging the loader still gets it chosen.
    if (m_startupImage && !m_flags.running && m_flags.connected) {
        const std::wstring path = std::move(*m_startupImage);
        m_startupImage.reset();
        SelectImage(path);
    }
    return 0;
}

void CVantorDlg::SelectImage(const std::wstring& path) {
    m_imagePath = path;

    fw::CFile file;
    if (!file.Open(m_imagePath, kImageOpenFlags)) {
        RefuseImage(*this, kOpenFailed);
        return;
    }
    const ULONGLONG length = file.GetLength();
    // A running job keeps the length it started with (the progress range follows it); Upgrade
    // reads the length again in any case.
    if (!m_flags.running) {
        m_imageLength = static_cast<std::int32_t>(
            std::min<ULONGLONG>(length, std::numeric_limits<std::int32_t>::max()));
    }
    m_imageTitle = file.GetFileTitle();
    fw::CFileStatus status;
    if (fw::CFile::GetStatus(m_imagePath, status)) {
        m_upgradeVersion.SetWindowTextW(m_imageTitle + status.m_mtime.Format(kModifiedPattern));
    }
    file.Close();
    GetDlgItem(IDC_UPGRADE).EnableWindow(TRUE);
}

void CVantorDlg::OnBnClickedUpgrade() {
    // The buffer and its length belong to a running job; a second job can't start meanwhile.
    if (m_flags.running) {
        return;
    }

    fw::CFile file;
    if (!file.Open(m_imagePath, kImageOpenFlags)) {
        RefuseImage(*this, kOpenFailed);
        return;
    }
    // Read again: the file may have changed since Browse.
    const ULONGLONG length = file.GetLength();
    // The name says what the file promises to be (.hex, .s19, .elf, ...); the content must keep it.
    const std::string fileName = WideToUtf8(m_imagePath);
    if (length > kMaxFirmwareFileSize) {
        RefuseImage(*this, kTooLarge);
        return;
    }
    // The previous buffer goes first, so that a failed allocation leaves none behind.
    m_imageBuffer.reset();
    std::vector<std::uint8_t> content;
    // The first bytes tell the format: a raw image too long for the device is read no further.
    const std::size_t probe =
        std::min<std::size_t>(static_cast<std::size_t>(length), kFormatProbeBytes);
    content.resize(probe);
    UINT read = file.Read(content.data(), static_cast<UINT>(probe));
    if (read == probe && !ImageFitsDevice(static_cast<std::size_t>(length))) {
        const FormatChoice choice = ChooseFormat(content, fileName, std::nullopt);
        if (choice.ok && choice.format == FirmwareFormat::Raw) {
            RefuseImage(*this, kTooLarge);
            return;
        }
    }
    if (read == probe && length > probe) {
        content.resize(static_cast<std::size_t>(length));
        read += file.Read(content.data() + probe, static_cast<UINT>(length - probe));
    }
    file.Close();
    if (read != length) {
        // Never send the device an image with a tail that was not in the file.
        RefuseImage(*this, kReadFailed);
        return;
    }
    // Decoded whole before anything else: a file that is not what it claims is refused with its
    // reason, and nothing half-read reaches a job.
    FirmwareImage image = DecodeFirmware(std::move(content), FirmwareReadOptions{}, fileName);
    if (!image.ok) {
        const std::wstring reason = Utf8ToWide(std::string(FormatName(image.format)) +
                                               " file refused: " + image.error + ".");
        RefuseImage(*this, reason.c_str());
        return;
    }
    if (!ImageFitsDevice(image.bytes.size())) {
        RefuseImage(*this, kTooLarge);
        return;
    }
    const std::size_t imageLength = image.bytes.size();
    m_imageLength = static_cast<std::int32_t>(imageLength);
    m_imageBuffer = std::make_unique<std::uint8_t[]>(imageLength);
    std::copy(image.bytes.begin(), image.bytes.end(), m_imageBuffer.get());
    image.bytes = {};
    // 2^24 is no multiple of 60: data in the block at 0xFFFFF0 would be written partly past the
    // end of the address space, onto the start of the flash.
    if (!ImageFitsDevice(std::span<const std::uint8_t>(m_imageBuffer.get(), imageLength))) {
        m_imageBuffer.reset();
        RefuseImage(*this, kTailTooFar);
        return;
    }

    UpdateConnectionUi();

    m_flags.cancel = false;
    m_flags.running = true;
    if (!StartDownloadThread(&CVantorDlg::DownloadThreadProc, this)) {
        m_flags.running = false;
    }
}

}  // namespace vantor
