#include "paths/paths.h"

#include <gtest/gtest.h>

using namespace kelvanor;

TEST(Paths, RootMovesEveryPathAndCanBeRestored)
{
    const std::string realHome = paths::homeDir();
    ASSERT_FALSE(realHome.empty());

    paths::setRoot("/tmp/kelvanor-root/");
    EXPECT_EQ(paths::homeDir(), "/tmp/kelvanor-root");
    EXPECT_EQ(paths::dataDir(), "/tmp/kelvanor-root/.local/share/kelvanor");
    EXPECT_EQ(paths::logsDir(), "/tmp/kelvanor-root/.local/share/kelvanor/logs");
    EXPECT_EQ(paths::settingsDir(), "/tmp/kelvanor-root/.config/kelvanor");

    paths::setRoot("");
    EXPECT_EQ(paths::homeDir(), realHome);
}
