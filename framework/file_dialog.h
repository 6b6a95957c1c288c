#pragma once
// The open-file dialog: the common item dialog (IFileOpenDialog), or the classic GetOpenFileNameW
// dialog where the item dialog can't be created.

#include <windows.h>
#include <commdlg.h>
#include <shobjidl.h>

#include <string>
#include <utility>
#include <vector>

namespace fw {

class CFileDialog {
public:
    // filter: pairs of "description|pattern|" ending with a second '|', e.g.
    // "Ostrel rom file (.rom)|*.rom||". parent: the owner; without one the application's main
    // window owns the dialog (or, without that, the active window of this thread). The owner stays
    // disabled while the dialog is open.
    // vistaStyle false asks for the classic dialog straight away.
    CFileDialog(const wchar_t* defaultExtension, const wchar_t* fileName, DWORD flags,
                const wchar_t* filter, HWND parent = nullptr, bool vistaStyle = true);
    virtual ~CFileDialog() = default;

    // IDOK when the operator chose a file, IDCANCEL otherwise.
    virtual INT_PTR DoModal();
    // The full path of the chosen file; empty before an IDOK.
    std::wstring GetPathName() const { return m_pathName; }

    // The (description, pattern) pairs of a "|"-separated filter.
    static std::vector<std::pair<std::wstring, std::wstring>> ParseFilter(const wchar_t* filter);
    // The item dialog's options for classic OFN_ flags, added to its defaults; file-system items
    // only, as with the classic dialog.
    static FILEOPENDIALOGOPTIONS ItemDialogOptions(DWORD ofnFlags, FILEOPENDIALOGOPTIONS defaults);

private:
    enum class Outcome { Chosen, Cancelled, Unavailable };
    Outcome ShowItemDialog(HWND owner);
    INT_PTR ShowClassicDialog(HWND owner);
    HWND Owner() const;

    std::wstring m_defaultExtension;
    std::wstring m_fileName;
    DWORD m_flags;
    std::vector<std::pair<std::wstring, std::wstring>> m_filter;
    HWND m_parent;
    bool m_vistaStyle;
    std::wstring m_pathName;
};

}  // namespace fw
