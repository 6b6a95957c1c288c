/*
 * Runs this same executable as a child through posix_spawn, with its standard output on a pipe
 * that the parent reads byte by byte. Wait reaps the child and sets ended_, which tells the
 * destructor whether there is still a process to kill.
 */
#include "tests/record/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vantor::record {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on standard
    // output doesn't inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return nullptr;
    }
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data()};
    // argv wants writable pointers, so they point into these copies, which must not be resized
    // before the spawn.
    std::vector<std::string> copies(args);
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its writing end, or Read would never see the end of the output after
    // the child exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->output_ = out[0];
    return child;
}

ChildProcess::~ChildProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (!ended_) {
        Kill();
        Wait();
    }
    close(static_cast<int>(output_));
}

bool ChildProcess::Read(char& byte) {
    ssize_t n = 0;
    do {
        n = read(static_cast<int>(output_), &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

void ChildProcess::Kill() {
    kill(static_cast<pid_t>(pid_), SIGKILL);
}

int ChildProcess::Wait() {
    int status = 0;
    pid_t done = 0;
    do {
        done = waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) {
        return -1;
    }
    ended_ = true;
    // A death by signal is reported the way shells do: SIGKILL is 9, so Kill leads to 128 + 9 =
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vantor::record
