/*
 * Keeps the first stop cause, stored before the cancel flag so readers find it.
 */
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

}  // namespace vantor::job
