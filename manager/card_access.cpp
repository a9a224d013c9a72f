#include "card_access.h"

#include "factory.h"

namespace {

class DriverAccess : public CardAccess {
public:
    // Connects the card and, when its channel needs no password (a contact card that
    // gives its own CAN, the Sarv key agreement), opens the channel at once, as the
    // other front ends do; a card that needs its CAN takes it from the shared card state.
    explicit DriverAccess(const std::string& reader)
        : driver(reader, CardProfile::CARD_DEFAULT, true, nullptr), connected(driver.lastResult)
    {
        if (connected == 0 && !driver.isRequiredPasswordForSecureConnection()) driver.performSecureConnection();
    }

    long lastResult() override { return connected; }
    long getContainers(std::vector<container_ptr>& out, bool refresh) override
    {
        return driver.getContainers(out, refresh);
    }
    long statusContainers(std::vector<container_ptr>& list, bool refresh) override
    {
        return driver.statusContainers(list, refresh);
    }
    long getParentContainer(const container_ptr& c, container_ptr& out) override
    {
        return driver.getParentContainer(c, out);
    }
    long getActivationCodeLength(int& min, int& max) override { return driver.getActivationCodeLength(min, max); }
    bool isPinPad() override { return driver.isPinPad(); }
    long readDataObject(container_ptr& c, MW_Object* object, bool reread) override
    {
        return driver.readDataObject(c, object, reread);
    }
    long verifyPassword(container_ptr c, const bytes& pin, Driver::user_type user) override
    {
        return driver.verifyPassword(c, pin, user);
    }
    long changePassword(container_ptr c, const bytes& oldPin, const bytes& newPin, bool puk) override
    {
        return driver.changePassword(c, oldPin, newPin, puk);
    }
    long unblockPassword(container_ptr c, const bytes& puk, const bytes& newPin, bool flag) override
    {
        return driver.unblockPassword(c, puk, newPin, flag);
    }
    long unblockPassword(container_ptr c, const bytes& value, bool flag) override
    {
        return driver.unblockPassword(c, value, flag);
    }
    long activeContainer(container_ptr c, const bytes& newPin, const bytes& code, bool puk) override
    {
        return driver.activeContainer(c, newPin, code, puk);
    }
    long logoutPassword(container_ptr c, Driver::user_type user) override { return driver.logoutPassword(c, user); }

private:
    Driver driver;
    long connected;
};

}  // namespace

void registerReaderDriver()
{
    MW_Factory::addDriver(MW_Factory::DRIVER_PCSC);
}

CardFactory driverFactory()
{
    return [](const std::string& reader) -> std::shared_ptr<CardAccess> {
        MW_Factory::getReadersList(true, false);
        return std::make_shared<DriverAccess>(reader);
    };
}
