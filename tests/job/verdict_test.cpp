/*
 * Checks how the end of a job becomes an exit code and a sentence for the user. A table of ends
 * goes through Judge twice, first bare and then with an account of signature and time attached;
 * the code must be the same both times, while the wording may gain detail. The second test covers
 * the names of the codes and how the codes of several loaders fold into one exit code for the
 * line.
 */
#include "job/verdict.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor::job {
namespace {

// The ends of a job, each judged twice: as the line tells it, and as a single loader's flash does,
// which names the signature, blocks and time. Both come from the same decisions.
DownloadDetails Burned(unsigned polls, unsigned answers, bool matched) {
    // Builds the details of a job whose burn command went out and arrived, so that the polls alone
    // decide the verdict. With three polls, 3 answers without a match give "not confirmed", 1
    // answer gives "Device lost" and 0 answers give "No answer".
    DownloadDetails d;
    d.burnSent = true;
    d.burnDelivered = true;
    d.signaturePolls = polls;
    d.signatureAnswers = answers;
    d.signatureMatched = matched;
    // These two counts show up only in the confirmed flash text, as "20 blocks, 4 erased blocks
    // left out".
    d.blocksWritten = 20;
    d.blocksSkipped = 4;
    return d;
}

TEST(VerdictTest, EachEndGetsOneCodeAndTheCallersWording) {
    struct Case {
        const char* name;
        JobEnd end;
        int code;
        const char* lineText;
        // Null where the account changes nothing, so the flash must repeat lineText word for word.
        const char* flashText;
    };
    // The base for the ends that ran to completion. 1200 bytes are 1200 / 1024 = 1.17 KiB, printed
    // as "1.2 KiB"; the 600 bytes of the write timeout case stay below 1 KiB and are printed as
    // "600 B".
    JobEnd finished;
    finished.outcome = DownloadOutcome::Finished;
    finished.bytesWritten = 1200;
    // Takes the end by value and returns the changed copy, so one case's changes never leak into
    // `finished` or into the next case.
    const auto with = [](JobEnd end, auto change) {
        change(end);
        return end;
    };
    const std::vector<Case> cases = {
        {"confirmed", with(finished, [](JobEnd& e) { e.details = Burned(1, 1, true); }), kExitOk,
         "Done: 1.2 KiB written, signature confirmed.",
         "Done: 1.2 KiB written in 20 blocks, 4 erased blocks left out, signature 0x12345678 "
         "confirmed (2.5 s)."},
        {"another signature", with(finished, [](JobEnd& e) { e.details = Burned(3, 3, false); }),
         kExitNotConfirmed, "Burned, but the loader did not confirm the signature after 3 polls.",
         "Burned, but the loader did not confirm the signature 0x12345678 after 3 polls."},
        {"silent after the burn",
         with(finished,
              [](JobEnd& e) {
                  e.details = Burned(3, 0, false);
                  // The removal adds a sentence to the message but does not replace the finding
                  // that no poll was answered.
                  e.removed = true;
              }),
         kExitDeviceFailed,
         "No answer: the loader did not answer after the burn. The loader was removed.",
         "No answer: the loader did not answer after the burn (3 signature polls failed). The "
         "loader was removed."},
        {"lost during the polls",
         with(finished, [](JobEnd& e) { e.details = Burned(3, 1, false); }), kExitDeviceFailed,
         "Device lost: the loader stopped answering after the burn. The burn command had been "
         "sent; 1 of 3 signature polls answered, none with the image's signature.",
         nullptr},
        {"burn not delivered, yet answered",
         with(finished,
              [](JobEnd& e) {
                  e.details = Burned(1, 1, true);
                  // The signature matched, yet an undelivered burn decides the verdict: a matching
                  // answer alone is not enough for success.
                  e.details.burnDelivered = false;
              }),
         kExitDeviceFailed,
         "Burn failed: the burn command was not delivered (1.2 KiB had been written).", nullptr},
        {"removed after an undelivered burn",
         with(JobEnd{},
              [](JobEnd& e) {
                  // Sent but not delivered: burnDelivered keeps its default here. The message must
                  // then say "not delivered" where the ends without burnSent say "not sent".
                  e.details.burnSent = true;
                  e.removed = true;
              }),
         kExitDeviceFailed,
         "Device lost: the loader was removed. The burn command was not delivered.",
         "Device lost: the loader was removed. Burn failed: the burn command was not delivered."},
        {"handles replaced", with(JobEnd{}, [](JobEnd& e) { e.details.deviceReplaced = true; }),
         kExitDeviceFailed,
         "Device lost: the loader was removed. The burn command was not sent (0 B had been "
         "written).",
         nullptr},
        {"write timeout",
         with(JobEnd{},
              [](JobEnd& e) {
                  e.cause = StopCause::WriteTimeout;
                  // The limit is quoted in the message as "for 2.5 s", so it has to travel with
                  // the end of the job.
                  e.writeTimeoutSeconds = 2.5;
                  e.bytesWritten = 600;
              }),
         kExitDeviceFailed,
         "Write failed: no block could be written for 2.5 s while the loader stayed present. The "
         "burn command was not sent (600 B had been written).",
         nullptr},
        {"stopped", with(JobEnd{}, [](JobEnd& e) { e.cause = StopCause::Stopped; }), kExitCancelled,
         "Cancelled. The burn command was not sent (0 B had been written).", nullptr},
        {"watch failed", with(JobEnd{}, [](JobEnd& e) { e.cause = StopCause::Failed; }),
         kExitInternal,
         "The job could no longer be watched and was ended. The burn command was not sent (0 B "
         "had been written).",
         nullptr},
        {"watch failed, reason known",
         with(JobEnd{},
              [](JobEnd& e) {
                  e.cause = StopCause::Failed;
                  // The reason goes into the message in parentheses; the case before this one
                  // leaves it empty and expects no parentheses at all.
                  e.watchFailure = "out of memory";
              }),
         kExitInternal,
         "The job could no longer be watched (out of memory) and was ended. The burn command was "
         "not sent (0 B had been written).",
         nullptr},
        // The program's own failure outweighs a removal and a stop.
        {"failed inside",
         with(JobEnd{},
              [](JobEnd& e) {
                  // This text takes the place of the opening sentence, and what became of the burn
                  // is still added after it.
                  e.failure = "Out of memory.";
                  e.removed = true;
                  e.cause = StopCause::Stopped;
              }),
         kExitInternal, "Out of memory. The burn command was not sent (0 B had been written).",
         nullptr},
        {"image refused", with(JobEnd{}, [](JobEnd& e) { e.details.imageRefused = true; }),
         kExitBadImage,
         "The image does not fit the loader's 16 MiB address space; nothing was sent.", nullptr},
        {"ended for no known reason", JobEnd{}, kExitDeviceFailed,
         "The job ended early. The burn command was not sent (0 B had been written).", nullptr},
    };
    for (const Case& c : cases) {
        const Verdict line = Judge(c.end);
        EXPECT_EQ(line.code, c.code) << c.name;
        EXPECT_EQ(line.message, c.lineText) << c.name;
        JobEnd flash = c.end;
        // The account is the only difference between the two judgements. Its 2.49 seconds are
        // rounded to one decimal, hence "2.5 s" in the confirmed text.
        flash.account = JobAccount{"0x12345678", 2.49};
        const Verdict single = Judge(flash);
        EXPECT_EQ(single.code, c.code) << c.name;
        EXPECT_EQ(single.message, c.flashText ? c.flashText : c.lineText) << c.name;
    }
}

TEST(VerdictTest, CodesHaveOneNameAndALineEndsWithItsWorst) {
    EXPECT_STREQ(ResultName(kExitOk), "ok");
    EXPECT_STREQ(ResultName(kExitUsage), "usage");
    EXPECT_STREQ(ResultName(kExitInternal), "internal");
    // A number without a name of its own still gets a printable one.
    EXPECT_STREQ(ResultName(42), "error");

    // With no codes at all there was no loader to work on, which must not count as success.
    EXPECT_EQ(WorstCode({}), kExitNoDevice);
    // The worst code stands in the middle, so neither the first nor the last entry can win by its
    // position: a cancelled job outranks an unconfirmed one, and both outrank success.
    const std::vector<int> mixed = {kExitOk, kExitCancelled, kExitNotConfirmed};
    EXPECT_EQ(WorstCode(mixed), kExitCancelled);
    const std::vector<int> allOk = {kExitOk, kExitOk};
    EXPECT_EQ(LineExitCode(allOk, 0), kExitOk);
    // A nonzero second argument spoils a line whose loaders all succeeded.
    EXPECT_EQ(LineExitCode(allOk, 1), kExitFileError);
    // A failed loader outweighs its record.
    EXPECT_EQ(LineExitCode(mixed, 1), kExitCancelled);
}

}  // namespace
}  // namespace vantor::job
