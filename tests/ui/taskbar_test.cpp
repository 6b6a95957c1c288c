// The taskbar button follows the dialog's job states, through a recorder in place of the system's
// interface.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/taskbar.h"
#include "tests/ui/ui_test_support.h"

namespace vantor::uitest {
namespace {

using fw::TaskbarState;

// Turns each call on the interface into a string in a vector the fixture owns, so a test can
// compare the whole sequence, order included. It holds a reference, so the vector must outlive it.
class Recorder : public fw::TaskbarProgress {
public:
    explicit Recorder(std::vector<std::string>& calls) : calls_(calls) {}
    void SetState(TaskbarState state) override {
        // Indexed by the enum's numeric value: the names must stay in the order of TaskbarState,
        // and a new state needs an entry here.
        static const char* const kNames[] = {"none", "indeterminate", "normal", "error"};
        calls_.push_back(kNames[static_cast<int>(state)]);
    }
    void SetValue(ULONGLONG done, ULONGLONG total) override {
        calls_.push_back(std::to_string(done) + "/" + std::to_string(total));
    }

private:
    std::vector<std::string>& calls_;
};

class TaskbarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous factory is kept so that TearDown can put it back, because this one captures
        // the fixture. It counts the request before looking at available, so a refused request
        // still raises created.
        previous_ = fw::SetTaskbarFactory([this](HWND) -> std::unique_ptr<fw::TaskbarProgress> {
            ++created;
            if (!available) {
                return nullptr;
            }
            return std::make_unique<Recorder>(calls);
        });
        ASSERT_TRUE(rig.Open());
        // The total in the expected values: a download argument of 300 is recorded as "300/600".
        Peer::ImageLength(*rig.dialog) = 600;
    }
    void TearDown() override { fw::SetTaskbarFactory(std::move(previous_)); }
    void ButtonCreated() { ::SendMessageW(rig.hwnd, fw::TaskbarButtonCreatedMessage(), 0, 0); }

    DialogRig rig;
    std::vector<std::string> calls;
    bool available = true;
    int created = 0;

private:
    fw::TaskbarFactory previous_;
};

TEST_F(TaskbarTest, StatesFollowTheJob) {
    struct Case {
        const char* name;
        std::vector<std::pair<WPARAM, LPARAM>> states;
        std::vector<std::string> calls;
    };
    // STATE_IDLE gives "error" when it breaks off a download or a burn, but adds nothing after
    // STATE_FINISHED. A repeated download state sends just a new value, so "normal" appears once.
    const Case cases[] = {
        {"finished",
         {{STATE_DOWNLOADING, 0},
          {STATE_DOWNLOADING, 300},
          {STATE_BURNING, 0},
          {STATE_FINISHED, 0},
          {STATE_IDLE, 0}},
         {"normal", "0/600", "300/600", "indeterminate", "none"}},
        {"removed or cancelled while downloading",
         {{STATE_DOWNLOADING, 0}, {STATE_DOWNLOADING, 60}, {STATE_IDLE, 0}},
         {"normal", "0/600", "60/600", "error"}},
        {"stopped while burning",
         {{STATE_DOWNLOADING, 0}, {STATE_BURNING, 0}, {STATE_IDLE, 0}},
         {"normal", "0/600", "indeterminate", "error"}},
        {"idle with no job before", {{STATE_IDLE, 0}, {STATE_FINISHED, 0}}, {}},
    };
    ButtonCreated();
    ASSERT_EQ(created, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a finished job: no progress on the button.
        rig.State(STATE_FINISHED, 0);
        // Drops whatever the reset above recorded, as the case before may have left an error
        // showing.
        calls.clear();
        for (const auto& [code, argument] : c.states) {
            rig.State(code, argument);
        }
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(TaskbarTest, NothingIsShownBeforeTheButtonExistsAndAStateInProgressIsCarriedOver) {
    rig.State(STATE_DOWNLOADING, 0);
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(calls.empty());
    ButtonCreated();
    // The state sent before the button existed left no "0/600" behind; "normal" still comes ahead
    // of the first value recorded.
    rig.State(STATE_DOWNLOADING, 120);
    EXPECT_EQ(calls, (std::vector<std::string>{"normal", "120/600"}));
}

TEST_F(TaskbarTest, WithoutTheInterfaceTheDialogStillShowsTheJob) {
    available = false;
    ButtonCreated();
    // The factory was asked once and returned null, so the states below must work without an
    // interface.
    EXPECT_EQ(created, 1);
    rig.State(STATE_DOWNLOADING, 300);
    rig.State(STATE_IDLE, 0);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Idle");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vantor::uitest
