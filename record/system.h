#pragma once
// What the record needs from the system, one backend per platform (linux/system.cpp,
// win32/system.cpp, chosen by CMake): what a name is, whether it is on a network share, the
// program's id and host, and the side file whose locked bytes tell live programs from dead ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "record/station_record.h"

namespace vantor::record::system {

enum class PathKind { kMissing, kRegular, kDirectory, kOther };

// What is at the path; none with the reason in error when the system can't say.
std::optional<PathKind> KindOf(const std::string& path, Error& error);

// Whether the file, or the folder it will be made in, is on a network share, where SQLite's locks
// can't be trusted; none with the reason in error.
std::optional<bool> OnNetworkShare(const std::string& path, Error& error);

// The failure that the system's error code (sqlite3_system_errno) stands for; kIo for the rest.
Failure FailureOfSystemError(int code);

std::int64_t ProcessId();
std::string HostName();

// A session is alive while its program holds a shared lock on the byte at the session's id in the
// side file. The system drops the lock when the program ends, however it ends; locks of two
// records opened in one program conflict as between two programs.
class LiveFile {
public:
    // Opened for writing where allowed, else for reading (locks need either); null with the
    // reason in error.
    static std::unique_ptr<LiveFile> Open(const std::string& path, Error& error);
    ~LiveFile();
    LiveFile(const LiveFile&) = delete;
    LiveFile& operator=(const LiveFile&) = delete;

    // Takes the session's byte for as long as this file is open; false with the reason in error.
    bool Hold(std::int64_t id, Error& error);
    void Release(std::int64_t id);
    // True when some program holds the session's byte; an error counts as alive, so that a unit is
    // never taken from a program that may still run.
    bool Alive(std::int64_t id);

private:
    explicit LiveFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // a descriptor or a HANDLE
};

}  // namespace vantor::record::system
