#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    // The programs run by the tests read data/ from their working folder,
    // whatever sound set the developer running them points at.
    unsetenv("ZEMBROL_DATA");
    // No fatal reporter is installed here: a fatal path under test only
    // prints and exits, with no box for anyone to dismiss.
    testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary and is safe with SDL.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
