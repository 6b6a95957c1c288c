#pragma once
// The oracle that judges a run. Each part returns the rules the run broke, in words.
//  - the job: a model of the job as the rules give it (blocks, set-address, retries,
//    checkpoints, the burn, the polls, the ending and its messages), walked along what the job
//    actually did and said, with the flags and the device's state as they were at each
//    checkpoint;
//  - the logs: who talked to whom (no report of the job goes through handles opened after it
//    started, no loader plugged in during the job and no replugged loader receives anything but
//    the window's own queries, and no loader records a protocol error), and a model of the flash
//    rebuilt from the job loader's report log: a run that ends finished with a confirmed
//    signature must leave the flash equal to the image, with a burn accepted after the last
//    block.

#include <string>
#include <vector>

#include "bench/soak/run.h"

namespace vantor::soak {

std::vector<std::string> JudgeJob(const Observed& run);
std::vector<std::string> JudgeLogs(const Observed& run);

}  // namespace vantor::soak
