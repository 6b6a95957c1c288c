/*
 * Both breakdowns use the reentrant calls, into the caller's own structs.
 */
#include "platform/local_time.h"

namespace vantor::platform {

bool BreakDownTime(std::time_t t, std::tm& local, std::tm& utc) {
    return localtime_r(&t, &local) && gmtime_r(&t, &utc);
}

}  // namespace vantor::platform
