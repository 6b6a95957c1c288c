/*
 * Shows an open-file dialog and keeps the chosen path. DoModal clears the previous path, finds the
 * owner window and tries the item dialog inside a COM apartment; if that dialog can't be created
 * or set up, it goes on to GetOpenFileNameW. The constructor parses the filter into pairs, which
 * each dialog converts to its own format. Outcome keeps a cancelled dialog apart from an
 * unavailable one, so that a user who cancels isn't asked a second time.
 */
#include "framework/file_dialog.h"

#include <objbase.h>

#include <array>

#include "framework/win_app.h"

namespace fw {

namespace {

// Owns one COM interface reference.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    // For calls that return an interface through a pointer. Use it only while the reference is
    // empty, because a pointer already held would be overwritten without its Release.
    T** Out() { return &p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// COM for this thread for as long as the dialog is shown. A thread that already runs COM in the
// multithreaded apartment keeps it; the item dialog then may refuse, and the classic one is used.
class ComApartment {
public:
    ComApartment()
        : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        // S_FALSE, from a thread already in this kind of apartment, counts as success and needs
        // its own CoUninitialize. RPC_E_CHANGED_MODE is a failure and must not be balanced, or COM
        // would be shut down under whoever started it.
        if (SUCCEEDED(hr_)) {
            CoUninitialize();
        }
    }

private:
    HRESULT hr_;
};

// A flag missing from this table has no effect on the item dialog, while the classic dialog
// receives m_flags whole. A further pair needs the array's count raised as well.
constexpr std::array<std::pair<DWORD, FILEOPENDIALOGOPTIONS>, 12> kOptionForFlag = {{
    {OFN_PATHMUSTEXIST, FOS_PATHMUSTEXIST},
    {OFN_FILEMUSTEXIST, FOS_FILEMUSTEXIST},
    {OFN_NOCHANGEDIR, FOS_NOCHANGEDIR},
    {OFN_NOVALIDATE, FOS_NOVALIDATE},
    {OFN_ALLOWMULTISELECT, FOS_ALLOWMULTISELECT},
    {OFN_NODEREFERENCELINKS, FOS_NODEREFERENCELINKS},
    {OFN_DONTADDTORECENT, FOS_DONTADDTORECENT},
    {OFN_FORCESHOWHIDDEN, FOS_FORCESHOWHIDDEN},
    {OFN_SHAREAWARE, FOS_SHAREAWARE},
    {OFN_NOTESTFILECREATE, FOS_NOTESTFILECREATE},
    {OFN_NOREADONLYRETURN, FOS_NOREADONLYRETURN},
    {OFN_CREATEPROMPT, FOS_CREATEPROMPT},
}};

// Enough for any path the item dialog can return too.
constexpr DWORD kPathBuffer = 32768;

}  // namespace

CFileDialog::CFileDialog(const wchar_t* defaultExtension, const wchar_t* fileName, DWORD flags,
                         const wchar_t* filter, HWND parent, bool vistaStyle)
    : m_defaultExtension(defaultExtension != nullptr ? defaultExtension : L""),
      m_fileName(fileName != nullptr ? fileName : L""),
      m_flags(flags),
      m_filter(ParseFilter(filter)),
      m_parent(parent),
      m_vistaStyle(vistaStyle) {}

// Traced with "Rom|*.rom|All|*.*||": the first bar is at 3, the pattern ends at the bar at 9, and
// the next pair starts at 10. After the second pair the search starts at 18, on the final bar, so
// the description is empty and the loop ends.
std::vector<std::pair<std::wstring, std::wstring>> CFileDialog::ParseFilter(const wchar_t* filter) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    if (filter == nullptr) {
        return pairs;
    }
    const std::wstring text = filter;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t bar = text.find(L'|', at);
        std::wstring description = text.substr(at, bar == std::wstring::npos ? bar : bar - at);
        if (description.empty() || bar == std::wstring::npos) {
            break;  // "||" ends the filter; a description without a pattern is dropped
        }
        const std::size_t end = text.find(L'|', bar + 1);
        std::wstring pattern =
            text.substr(bar + 1, end == std::wstring::npos ? end : end - bar - 1);
        if (pattern.empty()) {
            break;
        }
        pairs.emplace_back(std::move(description), std::move(pattern));
        // A last pattern without a closing bar is still accepted; the pair was added just above.
        if (end == std::wstring::npos) {
            break;
        }
        at = end + 1;
    }
    return pairs;
}

FILEOPENDIALOGOPTIONS CFileDialog::ItemDialogOptions(DWORD ofnFlags,
                                                     FILEOPENDIALOGOPTIONS defaults) {
    // Options are only added, so a flag that is not set doesn't clear a default.
    // FOS_FORCEFILESYSTEM limits the choice to items that have the file path ShowItemDialog asks
    // for.
    FILEOPENDIALOGOPTIONS options = defaults | FOS_FORCEFILESYSTEM;
    for (const auto& [flag, option] : kOptionForFlag) {
        if ((ofnFlags & flag) != 0) {
            options |= option;
        }
    }
    return options;
}

HWND CFileDialog::Owner() const {
    HWND window = m_parent;
    if (window == nullptr) {
        if (CWinApp* app = AfxGetApp();
            app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd->IsWindow()) {
            window = app->m_pMainWnd->GetSafeHwnd();
        } else {
            window = GetActiveWindow();
        }
    }
    if (window == nullptr) {
        return nullptr;
    }
    // The given window may be a child control; its top-level window is the one that has to be
    // disabled during the dialog.
    HWND root = GetAncestor(window, GA_ROOT);
    return root != nullptr ? root : window;
}

INT_PTR CFileDialog::DoModal() {
    // Cleared first, so that a cancelled second run doesn't leave the path of the first.
    m_pathName.clear();
    const HWND owner = Owner();
    if (m_vistaStyle) {
        // Must outlive the interface references: those in ShowItemDialog are released when it
        // returns, before CoUninitialize runs at the end of this block.
        const ComApartment apartment;
        switch (ShowItemDialog(owner)) {
            case Outcome::Chosen:
                return IDOK;
            case Outcome::Cancelled:
                return IDCANCEL;
            case Outcome::Unavailable:
                break;
        }
    }
    return ShowClassicDialog(owner);
}

CFileDialog::Outcome CFileDialog::ShowItemDialog(HWND owner) {
    ComRef<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.Out()))) ||
        !dialog) {
        return Outcome::Unavailable;
    }
    std::vector<COMDLG_FILTERSPEC> types;
    types.reserve(m_filter.size());
    // The entries only point into the strings of m_filter, so the loop binds by reference and
    // m_filter must stay unchanged while they are in use.
    for (const auto& [description, pattern] : m_filter) {
        types.push_back({description.c_str(), pattern.c_str()});
    }
    FILEOPENDIALOGOPTIONS defaults = 0;
    // The first failing step ends the chain. Nothing is on screen yet, so the classic dialog can
    // still take over. File type indexes count from 1.
    if (FAILED(dialog->GetOptions(&defaults)) ||
        FAILED(dialog->SetOptions(ItemDialogOptions(m_flags, defaults))) ||
        (!types.empty() &&
         (FAILED(dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data())) ||
          FAILED(dialog->SetFileTypeIndex(1)))) ||
        (!m_defaultExtension.empty() &&
         FAILED(dialog->SetDefaultExtension(m_defaultExtension.c_str()))) ||
        (!m_fileName.empty() && FAILED(dialog->SetFileName(m_fileName.c_str())))) {
        return Outcome::Unavailable;
    }
    // Show is modal: it disables the owner until the dialog closes.
    if (FAILED(dialog->Show(owner))) {
        return Outcome::Cancelled;  // cancelled, or closed on an error: nothing was chosen
    }
    ComRef<IShellItem> item;
    if (FAILED(dialog->GetResult(item.Out())) || !item) {
        return Outcome::Cancelled;
    }
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) {
        return Outcome::Cancelled;
    }
    m_pathName = path;
    // The shell allocated this string for the caller, so it is freed here once copied.
    CoTaskMemFree(path);
    return Outcome::Chosen;
}

INT_PTR CFileDialog::ShowClassicDialog(HWND owner) {
    // The classic dialog wants the pairs separated and ended by zeros, the list by a second one.
    std::wstring filter;
    for (const auto& [description, pattern] : m_filter) {
        filter += description;
        // Appended as a single character, because a literal L"\0" would count as empty text and
        // add nothing. The pair Rom and *.rom becomes Rom, zero, *.rom, zero, and the list then
        // gets its extra zero.
        filter += L'\0';
        filter += pattern;
        filter += L'\0';
    }
    filter += L'\0';

    std::wstring file(kPathBuffer, L'\0');
    // Copies at most 32767 characters, so a closing zero remains in the buffer.
    m_fileName.copy(file.data(), std::min<std::size_t>(m_fileName.size(), kPathBuffer - 1));

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = m_filter.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = kPathBuffer;
    ofn.lpstrDefExt = m_defaultExtension.empty() ? nullptr : m_defaultExtension.c_str();
    ofn.Flags = m_flags | OFN_EXPLORER | OFN_ENABLESIZING;
    if (!GetOpenFileNameW(&ofn)) {
        return IDCANCEL;  // cancelled, or failed (CommDlgExtendedError): nothing was chosen
    }
    // Reads up to the first zero; assigning the string itself would carry along all 32768
    // characters.
    m_pathName = file.c_str();
    return IDOK;
}

}  // namespace fw
