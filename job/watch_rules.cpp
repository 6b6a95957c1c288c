#include "job/watch_rules.h"

namespace vantor::job {

bool StopLatch::Cancel(StopCause why) {
    StopCause none = StopCause::None;
    if (!cause_.compare_exchange_strong(none, why)) {
        return false;
    }
    flags_.cancel.store(true);
    return true;
}

DeviceChanges::Subscription WakeOnChange(DeviceChanges* changes, std::mutex& mutex,
                                         std::condition_variable& wake, bool& told) {
    if (!changes) {
        return {};
    }
    return changes->Listen([&mutex, &wake, &told] {
        {
            std::lock_guard lock(mutex);
            told = true;
        }
        wake.notify_all();
    });
}

}  // namespace vantor::job
