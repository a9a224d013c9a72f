// Drivers used at once: each thread with its own Driver on its own reader, and two
// Drivers on one reader (they share the process's reader object). Every card step
// of a signature must have the reader to itself; run under a sanitizer build.
#include <thread>

#include "Common/errors.h"
#include "driver_fixture.h"

using namespace drvtest;

namespace {

class ThreadsTest : public DriverTest {};

TEST_F(ThreadsTest, DriversSignAtOnce)
{
    constexpr int kRounds = 60;
    ctltest::MiniCard cardA, cardB;
    std::atomic<int> insideA{0}, insideB{0};
    std::atomic<bool> overlapA{false}, overlapB{false};

    struct User {
        std::unique_ptr<Driver> driver;
        ScriptedCardController* card = nullptr;
        KeySet* keys = nullptr;
    };
    User users[3];
    users[0].driver = open("Threads Reader A", cardA, &users[0].card);
    users[1].driver = open("Threads Reader B", cardB, &users[1].card);
    // A second Driver on reader A, with a card controller of its own.
    users[2].driver = std::make_unique<Driver>("Threads Reader A", CardProfile::CARD_DEFAULT, true, nullptr);
    ASSERT_EQ(users[2].driver->lastResult, 0);
    {
        auto s = std::make_unique<ScriptedCardController>(&users[2].driver->getController());
        users[2].card = s.get();
        users[2].driver->getController().setCardController(std::move(s));
    }
    users[0].card->inside = users[2].card->inside = &insideA;
    users[0].card->overlapped = users[2].card->overlapped = &overlapA;
    users[1].card->inside = &insideB;
    users[1].card->overlapped = &overlapB;
    for (User& u : users) {
        u.keys = &addKeys(u.card, makeEc("P-256"), MW_Object::KEY_EC);
        std::vector<container_ptr> list;
        ASSERT_EQ(u.driver->getContainers(list, false), 0);
    }

    std::atomic<int> failures{0};
    auto work = [&](User& u) {
        for (int i = 0; i < kRounds; ++i) {
            bytes data(32, static_cast<uint8_t>(i));
            bytes sig;
            if (u.driver->signatureData(u.keys->container, u.keys->priv, data, Driver::SIG_ECDSA_SHA256, sig) != 0 ||
                u.driver->verifySignature(u.keys->container, u.keys->pub, data, sig, Driver::SIG_ECDSA_SHA256) != 0)
                ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (User& u : users) threads.emplace_back(work, std::ref(u));
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(overlapA.load()) << "two Drivers of one reader were inside a card step at once";
    EXPECT_FALSE(overlapB.load());
    for (User& u : users) {
        EXPECT_EQ(u.card->calls.size(), static_cast<size_t>(kRounds));
        EXPECT_EQ(u.driver->getController().getLockDepth(), 0);
    }
}

}  // namespace
