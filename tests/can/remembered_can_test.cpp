// The remembered CAN in a real Secret Service: gnome-keyring on a session bus of the
// test's own (with_keyring.sh), and without any (a bus address that leads nowhere).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>

#include <cstdlib>

#include "remembered_can.h"

namespace {

bool inKeyringRun()
{
    return std::getenv("KELVANOR_TEST_HOME") != nullptr;
}

TEST(RememberedCan, StoresOneEntryPerCardAndForgetsThem)
{
    if (!inKeyringRun()) GTEST_SKIP() << "needs with_keyring.sh";
    RememberedCan store;
    ASSERT_TRUE(store.isAvailable());
    const QString a = RememberedCan::cardKey("Virtual PCD 00 00", "TOVU_CL");
    const QString b = RememberedCan::cardKey("Virtual PCD 00 01", "TOVU_CL", "0042");
    EXPECT_NE(a, b);

    EXPECT_TRUE(store.read(a).isEmpty());
    ASSERT_TRUE(store.store(a, "123456"));
    ASSERT_TRUE(store.store(b, "654321"));
    EXPECT_EQ(store.read(a), "123456");
    EXPECT_EQ(store.read(b), "654321");

    // A later CAN replaces the earlier one; a second object reads the same entries.
    ASSERT_TRUE(store.store(a, "111222"));
    EXPECT_EQ(RememberedCan().read(a), "111222");

    for (const char* bad : {"12345", "1234567", "12a456", "", "12 456"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(store.store(a, bad));
    }
    EXPECT_EQ(store.read(a), "111222");
    EXPECT_FALSE(store.store(QString(), "123456"));

    EXPECT_TRUE(store.forget(a));
    EXPECT_TRUE(store.read(a).isEmpty());
    EXPECT_EQ(store.read(b), "654321");
    EXPECT_TRUE(store.forget(a));  // nothing left to remove is no failure

    ASSERT_TRUE(store.store(a, "123456"));
    EXPECT_TRUE(store.forgetAll());
    EXPECT_TRUE(store.read(a).isEmpty());
    EXPECT_TRUE(store.read(b).isEmpty());
    EXPECT_TRUE(store.forgetAll());
}

TEST(RememberedCan, NoFileUnderTheHomeHoldsTheCan)
{
    if (!inKeyringRun()) GTEST_SKIP() << "needs with_keyring.sh";
    const QByteArray can = "739164";
    RememberedCan store;
    ASSERT_TRUE(store.store(RememberedCan::cardKey("Virtual PCD 00 00", "TOVU_CL"), can));
    ASSERT_EQ(store.read(RememberedCan::cardKey("Virtual PCD 00 00", "TOVU_CL")), can);

    int files = 0;
    QDirIterator it(QString::fromLocal8Bit(std::getenv("KELVANOR_TEST_HOME")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly)) continue;
        ++files;
        EXPECT_FALSE(f.readAll().contains(can)) << f.fileName().toStdString();
    }
    EXPECT_GT(files, 0) << "the keyring wrote no file";
    store.forgetAll();
}

// Run with a bus address that leads nowhere (ctest's can_remembered_noservice).
TEST(RememberedCanWithoutService, RefusesAtOnceAndStoresNothing)
{
    if (inKeyringRun()) GTEST_SKIP() << "needs a missing Secret Service";
    QElapsedTimer t;
    t.start();
    RememberedCan store(2000);
    EXPECT_FALSE(store.isAvailable());
    EXPECT_FALSE(store.store("reader:x|y", "123456"));
    EXPECT_TRUE(store.read("reader:x|y").isEmpty());
    EXPECT_FALSE(store.forgetAll());
    // One attempt at most: the calls after the first failure do not wait again.
    EXPECT_LT(t.elapsed(), 2000 + 5000);
}

TEST(RememberedCanText, WipeAndDigits)
{
    QByteArray secret("123456");
    RememberedCan::wipe(secret);
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_TRUE(RememberedCan::isCan("000000"));
    EXPECT_FALSE(RememberedCan::isCan("00000/"));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
