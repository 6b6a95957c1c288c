#pragma once
// This test program started again as a child with arguments (tests/record/main.cpp runs the
// child's part): a child process on every system, where a fork would do on Linux only. One backend
// per platform (linux/child_process.cpp, win32/child_process.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantor::record {

class ChildProcess {
public:
    // Null when it could not be started.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args);
    // Kills and reaps a child the test did not see to the end, so that no failed assertion leaves
    // one behind.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::int64_t Pid() const { return pid_; }
    // The next byte the child writes to its standard output; false at its end.
    bool Read(char& byte);
    // Ends the child at once, as a power cut or a crash would (exit code 137).
    void Kill();
    // Its exit code, once it has ended; -1 when it can't be had.
    int Wait();

private:
    ChildProcess() = default;
    std::int64_t pid_ = 0;
    std::intptr_t process_ = 0;  // the process' handle on Windows
    std::intptr_t output_ = -1;  // the reading end of the child's standard output
    bool ended_ = false;
};

// The child's part, for main: true when the arguments are a child's, with its exit code in code.
bool RunChild(int argc, char** argv, int& code);

}  // namespace vantor::record
