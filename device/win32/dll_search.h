#pragma once
// Where the process looks for the DLLs it loads by name.

namespace vantor {

// Restricts the DLL search of the whole process to the system directory. The programs load HID.DLL
// from there themselves, but system DLLs load further DLLs by bare name later on (the file dialog's
// shell extensions, theming), and the default search starts with the executable's own folder: an
// .exe run from a Downloads folder would pick up whatever DLL was downloaded beside it. Call first
// thing in every program. Where the system lacks SetDefaultDllDirectories (Windows 7 without
// KB2533623), the current directory is at least taken out of the search. False when neither could
// be done.
bool LoadDllsFromSystemDirectoryOnly();

}  // namespace vantor
