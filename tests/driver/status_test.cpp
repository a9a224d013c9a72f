// Container PIN state through the shared per-card cache, against the monitor's
// store on a private session bus: a warm cache answers without a
// card command; tries are written back only when the card really answered.
#include <chrono>

#include "cache.h"
#include "store_host.h"
#include "Common/errors.h"
#include "driver_fixture.h"

using namespace drvtest;

// The bus threads' per-thread OpenSSL random generators are set up on first use
// and only freed by OpenSSL's thread clean-up, which those threads never reach
// (the stacks end in libcrypto). The other driver tests run without this.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\n";
}

namespace {

class StatusTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        MW_Cache::release();
        MW_Cache::setReplyTimeout(std::chrono::seconds(10));
        service.reset(new StoreHost());
        ASSERT_TRUE(service->ready());
        ASSERT_EQ(MW_Cache::tryEnableCache(), 0);
        driver = open("Status Reader 00", card, &scripted);
        keys = &addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC);
        rid = driver->getController().getCacheId();
    }
    void TearDown() override
    {
        driver.reset();
        MW_Cache::release();
        service.reset();
        DriverTest::TearDown();
    }
    std::unique_ptr<StoreHost> service;
    ctltest::MiniCard card;
    ScriptedCardController* scripted = nullptr;
    std::unique_ptr<Driver> driver;
    KeySet* keys = nullptr;
    std::string rid;
};

TEST_F(StatusTest, WarmCacheAnswersWithoutTheCard)
{
    service->put(rid, "TRIES1", std::string(1, '\x02'));
    service->put(rid, "ACTIVE1", std::string(1, '\x01'));
    keys->container->flags |= MW_Container::FLAG_NOT_ACTIVATED;
    std::vector<container_ptr> list;
    card.commands.clear();
    ASSERT_EQ(driver->getContainers(list, false), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(card.commands.empty());
    EXPECT_EQ(scripted->statusCalls, 0);
    EXPECT_EQ(driver->getTriesLeft(list[0], false), 2);
    EXPECT_TRUE(driver->isActive(list[0]));
    EXPECT_FALSE(driver->isLock(list[0]));

    // A cached 0 shows the PIN blocked, still without a command.
    service->put(rid, "TRIES1", std::string(1, '\x00'));
    EXPECT_EQ(driver->statusContainers(list, true), 0);
    EXPECT_TRUE(card.commands.empty());
    EXPECT_TRUE(driver->isLock(list[0]));
}

TEST_F(StatusTest, TriesAreWrittenBackOnlyAfterTheCardAnswered)
{
    card.pins[1].tries = 2;
    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, false), 0);
    EXPECT_EQ(scripted->statusCalls, 1);
    EXPECT_FALSE(card.commands.empty());
    // The PIN state goes to the store after the operation (queued writes).
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(service->value(rid, "TRIES1"), std::string(1, '\x02'));
    EXPECT_EQ(service->value(rid, "ACTIVE1"), std::string(1, '\x01'));

    // The probe fails (the card answers 6F 00): nothing is published, and above
    // all not a count of 0 that would show the PIN blocked in every process.
    ASSERT_EQ(MW_Cache::removeTriesLeft(rid.c_str(), 1), 0);
    ASSERT_FALSE(service->has(rid, "TRIES1"));
    card.failNext = {0x6F00};
    const long r = driver->statusContainers(list, false);
    EXPECT_NE(r, 0);
    EXPECT_FALSE(service->has(rid, "TRIES1"));
    EXPECT_EQ(list[0]->pin->triesLeft, 0);  // this process's view only

    // The next refresh that reaches the card publishes its answer again.
    EXPECT_EQ(driver->statusContainers(list, false), 0);
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(service->value(rid, "TRIES1"), std::string(1, '\x02'));
}

}  // namespace
