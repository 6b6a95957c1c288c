#pragma once
// The window's taskbar button as a progress display (ITaskbarList3). Tests put a recorder in its
// place; where the system has no such interface, the window simply gets none.

#include <windows.h>

#include <functional>
#include <memory>

namespace fw {

enum class TaskbarState { None, Indeterminate, Normal, Error };

class TaskbarProgress {
public:
    virtual ~TaskbarProgress() = default;
    virtual void SetState(TaskbarState state) = 0;
    virtual void SetValue(ULONGLONG done, ULONGLONG total) = 0;
};

using TaskbarFactory = std::function<std::unique_ptr<TaskbarProgress>(HWND window)>;

// Returns the factory it replaces; an empty one means the system's own interface.
TaskbarFactory SetTaskbarFactory(TaskbarFactory factory);

// The progress display of the window's button; null when there is none (older systems, Wine).
// Call it once the "TaskbarButtonCreated" message has arrived: before, the button does not exist.
std::unique_ptr<TaskbarProgress> CreateTaskbarProgress(HWND window);

// The registered message that says the window's taskbar button exists (again, after Explorer
// restarted).
UINT TaskbarButtonCreatedMessage();

}  // namespace fw
