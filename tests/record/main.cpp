// record_tests: GoogleTest's main, unless the program was started as one of its tests' children.
#include <gtest/gtest.h>

#include "tests/record/child_process.h"

int main(int argc, char** argv) {
    int code = 0;
    if (vantor::record::RunChild(argc, argv, code)) {
        return code;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
