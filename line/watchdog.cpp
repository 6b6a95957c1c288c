/*
 * The first cause wins and is stored before the cancel flag; later calls return false.
 */
#include "line/watchdog.h"

namespace vantor::line {

bool StopLatch::Cancel(StopCause why) {
    StopCause none = StopCause::None;
    if (!cause_.compare_exchange_strong(none, why)) {
        return false;
    }
    flags_.cancel.store(true);
    return true;
}

}  // namespace vantor::line
