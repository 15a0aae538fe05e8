#include <gtest/gtest.h>

TEST(PluginLoad, Placeholder) { SUCCEED(); }
