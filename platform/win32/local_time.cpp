/*
 * Breaks one time into local and UTC fields, succeeding only when both conversions do.
 */
#include "platform/local_time.h"

namespace vantor::platform {

bool BreakDownTime(std::time_t t, std::tm& local, std::tm& utc) {
    return localtime_s(&local, &t) == 0 && gmtime_s(&utc, &t) == 0;
}

}  // namespace vantor::platform
