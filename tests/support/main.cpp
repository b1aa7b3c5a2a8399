#include "app/core/fatal.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // No one is there to dismiss a box: a fatal path under test must only
    // print and exit, even when a display happens to be around.
    fatal_shows_message_box = false;
    testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary and is safe with SDL.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
