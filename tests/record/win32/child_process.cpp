/*
 * Runs this same executable again as a child, with its standard output on a pipe that the parent
 * reads one byte at a time. Start quotes the arguments, creates the pipe and the process, and
 * leaves both handles with the returned object, whose destructor closes them. A child that Wait
 * has not yet seen end is killed and waited for first.
 */
#include "tests/record/child_process.h"

#include <windows.h>

#include "platform/utf.h"

namespace vantor::record {
namespace {

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before a
// quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) {
        line += L' ';
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // Doubled backslashes read back as the originals and the odd one escapes the quote:
            // one backslash and a quote become three backslashes and the quote.
            line.append(backslashes * 2 + 1, L'\\');
            backslashes = 0;
        } else {
            line.append(backslashes, L'\\');
            backslashes = 0;
        }
        if (c != L'\\') {
            line += c;
        }
    }
    // The closing quote comes next, so a trailing backslash left single would escape it and run
    // this argument into the next.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& args) {
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    // A truncated path is reported as the full buffer size, so that length counts as failure too.
    if (length == 0 || length >= MAX_PATH * 4) {
        return nullptr;
    }
    std::wstring line;
    AppendQuoted(line, self);
    for (const auto& arg : args) {
        AppendQuoted(line, Utf8ToWide(arg));
    }

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return nullptr;
    }
    // The child should inherit the write end only.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    // While the parent holds a write end, the pipe never breaks, and Read would block after the
    // child ends instead of returning false.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return nullptr;
    }
    CloseHandle(info.hThread);
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = info.dwProcessId;
    child->process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
    child->output_ = reinterpret_cast<std::intptr_t>(readEnd);
    return child;
}

ChildProcess::~ChildProcess() {
    if (!ended_) {
        Kill();
        Wait();
    }
    CloseHandle(reinterpret_cast<HANDLE>(output_));
    CloseHandle(reinterpret_cast<HANDLE>(process_));
}

bool ChildProcess::Read(char& byte) {
    DWORD read = 0;
    return ReadFile(reinterpret_cast<HANDLE>(output_), &byte, 1, &read, nullptr) && read == 1;
}

void ChildProcess::Kill() {
    TerminateProcess(reinterpret_cast<HANDLE>(process_), 137);
}

int ChildProcess::Wait() {
    const HANDLE process = reinterpret_cast<HANDLE>(process_);
    DWORD code = 0;
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process, &code)) {
        return -1;
    }
    // Set only after a successful wait, so after a failed one the destructor still kills the
    // child.
    ended_ = true;
    return static_cast<int>(code);
}

}  // namespace vantor::record
