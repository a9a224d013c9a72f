#include "card_access.h"

#include "Controller/controller.h"
#include "cardprofiles.h"
#include "factory.h"

namespace {

class DriverAccess : public CardAccess {
public:
    // Connects the card and opens its secure channel: at once when it needs no
    // password (a contact card that gives its own CAN, the Sarv key agreement), as the
    // other front ends do; a card that opens only with its CAN (the contactless card)
    // with the CAN the card-state store holds for the reader, the one the CAN
    // application verified. With no CAN in the store the card is not opened at all
    // (a guess would cost the card a try): lastResult() is MW_LIB_ERROR_EMPTY_PASSWORD.
    explicit DriverAccess(const std::string& reader)
        : driver(reader, CardProfile::CARD_DEFAULT, true, nullptr), connected(driver.lastResult)
    {
        if (connected == 0) connected = openChannel();
    }

    long lastResult() override { return connected; }
    long getContainers(std::vector<container_ptr>& out, bool refresh) override
    {
        // A refresh is the user's: the card as it is now, whatever copy of it is kept.
        return refresh ? driver.getContainersFromCard(out) : driver.getContainers(out, false);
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
    long openChannel()
    {
        if (!driver.isRequiredPasswordForSecureConnection()) {
            driver.performSecureConnection();
            return 0;
        }
        int features = 0;
        const long read = driver.getReaderFeatures(features);
        if (read != 0) return read;
        if (features & MW_Controller::READER_FEATURE_NO_SECURE_PASSWORD) return MW_LIB_ERROR_EMPTY_PASSWORD;
        // Deferred until a command needs it for a card the monitor has read (its state
        // comes from the store meanwhile); otherwise opened now.
        return driver.deferSecureConnection(true);
    }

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

CardScan pcscCards()
{
    return [] {
        std::vector<PresentCard> out;
        for (const auto& [reader, atr] : MW_Factory::getReadersList(true, false)) {
            const CardProfile profile = CardProfiles::isSupportedATR(atr);
            out.push_back({reader, profile.cardName, profile.secureConnectionWithPassword});
        }
        return out;
    };
}
