#pragma once
// The card controller base class: the per-card-model strategy of the library. It
// knows which files, PIN references and keys a card model uses, builds the
// commands with the card's command set, sends them through MW_Controller::sendApdu
// and turns the answers into library codes. A plain MW_CardController also serves
// every card that matches no profile (the generic controller): the ISO command
// set and a data layer that supports nothing.
//
// MW_Controller reaches a card controller only through the virtual operations
// below; derived controllers override single steps. Every long result is 0 or a
// library code (Common/errors.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class MW_CertObject;

#include "CardController/Card/card.h"
#include "CardController/Protocols/passwordtype.h"
#include "Controller/cardobjects.h"
#include "Data/bytes.h"
#include "cardprofiles.h"
#include "security_lib.h"

class MW_APDU;
class MW_Container;
class MW_Controller;
class MW_Data;
class MW_Object;
class MW_PrivKeyObject;
class MW_PubKeyObject;

class MW_CardController {
public:
    using bytes = std::vector<uint8_t>;
    using container_ptr = std::shared_ptr<MW_Container>;

    MW_CardController(MW_Controller* controller, std::shared_ptr<MW_Card> card, CardProfile profile, bool sharedMode);
    // With the plain ISO command set.
    MW_CardController(MW_Controller* controller, CardProfile profile, bool sharedMode);
    MW_CardController(const MW_CardController&) = delete;
    MW_CardController& operator=(const MW_CardController&) = delete;

    // A generic controller for whatever card the controller has connected (it does
    // not look at the card); null for a null controller.
    static std::unique_ptr<MW_CardController> checkController(MW_Controller* controller, bool sharedMode);

    // ---- virtual interface (the order is part of the interface) ----
    virtual ~MW_CardController();
    virtual bool secureConnectionWithPassword();
    // The channel may wait for the first command that needs it: the card's serial
    // number, read without the channel, tells this card from any other.
    virtual bool canDeferSecureConnection() { return false; }
    // The container's PIN can be verified or logged out where the card stands now,
    // without selecting its file first (a VERIFY there may still answer that the
    // reference is not found: the controller then selects and asks again).
    virtual bool pinReachableAsSelected(const container_ptr&) const { return false; }
    virtual bool supportPinpad();
    virtual bool supportLocalStorage();
    virtual long getSerialNumber(bytes& out);
    virtual long select(const bytes& aid, const bytes& path, bool selectApplication, unsigned long* fileSize);
    virtual long read(bytes& out, unsigned long offset, unsigned long count);
    virtual long readEx(bytes& out, const bytes& aid, const bytes& path, unsigned long offset, bool selectApplication,
                        bool selectFile, bytes tag);
    virtual long update(const bytes& data, unsigned long offset);
    virtual long createFile(const bytes& fid, int size, container_ptr container, bool activated, uint8_t shortFileId);
    virtual long deleteFile();
    virtual void setSecureConnectionPassword(SecureVector<uint8_t> secret, const DRIVER::TYPE_PASSWORD& type);
    virtual long performSecureConnection(const SecureVector<uint8_t>& secret, const DRIVER::TYPE_PASSWORD& type);
    virtual long performSecureConnection();
    virtual long restoreSecureConnection();
    virtual long destroySecureConnection();
    // Wipes the secrets kept for the channel (a password, session keys); no card traffic.
    virtual void forgetSecrets() {}
    virtual long performChipAuthentication();
    virtual long checkSecureConnection();
    virtual long encryptApdu(MW_APDU& command);
    virtual long decryptApdu(MW_APDU& protectedResponse, MW_APDU& plainResponse);
    virtual long getResponse(SecureVector<uint8_t>& out, unsigned long le);
    virtual long performVerifyPassword(container_ptr& container, const bytes& pin, bool statusOnly);
    virtual long getPerformPasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& pin, bool statusOnly);
    virtual long checkVerifyPassword(container_ptr& container, MW_APDU& apdu, bool statusOnly);
    virtual long endVerifyPassword(container_ptr& container, const bytes& pin, bool statusOnly);
    virtual long verifyPassword(container_ptr& container, const bytes& pin, bool statusOnly);
    virtual long performLogoutPassword(container_ptr& container);
    virtual long getLogoutPasswordCommand(container_ptr& container, MW_APDU& apdu);
    virtual long checkLogoutPassword(container_ptr& container, MW_APDU& apdu);
    virtual long endLogoutPassword(container_ptr& container);
    virtual long logoutPassword(container_ptr& container);
    virtual long performChangePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin);
    virtual long getChangePasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& oldPin,
                                          const bytes& newPin, bool& flag);
    virtual long checkChangePassword(container_ptr& container, MW_APDU& apdu, const bytes& oldPin, const bytes& newPin);
    virtual long endChangePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin);
    virtual long changePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin);
    virtual long performUnblockPassword(container_ptr& container, const bytes& puk, bool withNewPin);
    virtual long performUnblockPassword(container_ptr& container, const bytes& puk, const bytes& newPin,
                                        bool withNewPin);
    virtual long getUnblockPasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& puk, bool& flag,
                                           bool withNewPin);
    virtual long getUnblockPasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& puk,
                                           const bytes& newPin, bool& flag, bool withNewPin);
    virtual long checkUnblockPassword(container_ptr& container, MW_APDU& apdu, long status, const bytes& pin,
                                      bool withNewPin);
    virtual long endUnblockPassword(container_ptr& container, long result, const bytes& puk, bool withNewPin);
    virtual long endUnblockPassword(container_ptr& container, long result, const bytes& puk, const bytes& newPin,
                                    bool withNewPin);
    virtual long unblockPassword(container_ptr& container, const bytes& puk, bool withNewPin);
    virtual long unblockPassword(container_ptr& container, const bytes& puk, const bytes& newPin, bool withNewPin);
    virtual long activeContainer(container_ptr& container, const bytes& activationPin, const bytes& newPin);
    virtual long initContainer(container_ptr& container, bytes label);
    virtual long getDefaultContainerFlags(container_ptr& container);
    virtual long deleteObject(container_ptr& container, MW_Object* object, bool removeContent);
    virtual long createObject(container_ptr& container, MW_Object* object, MW_Object** created);
    virtual long generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                                 MW_Object** privateKey, MW_Object** publicKey);
    virtual long getContainers(std::vector<container_ptr>& containers);
    virtual long readDataAllObjects(std::vector<container_ptr>& containers, bool reload);
    virtual long readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool reload);
    virtual long statusContainers(std::vector<container_ptr>& containers);
    virtual long getMaxApduSize(bool sending);
    virtual long checkSW(MW_Card::operation operation, MW_APDU& apdu);
    virtual long signatureData(container_ptr& container, MW_PrivKeyObject* key, const bytes& data,
                               MW_Security::data_format format, MW_Security::padding_type padding, bytes& signature);
    virtual long decipherData(container_ptr& container, MW_PrivKeyObject* key, const bytes& in, bytes& out);
    virtual CardProfile::chip_type getCardChipType();
    virtual bool isRequiredPasswordForSecureConnection();
    virtual int getNotActivateFlag();
    virtual DRIVER::TYPE_PASSWORD getDefaulTypePassword();
    virtual long selectAID(const bytes& aid, bool force);

    // ---- plain accessors ----
    const CardProfile& getProfile() const { return profile; }
    bool isSharedMode() const { return sharedMode; }
    MW_CardObjects& getCardObjects() { return cardObjects; }
    const bytes& getCurrentAID() const { return currentAID; }
    const bytes& getCurrentPath() const { return currentPath; }
    MW_Data* getData() const { return data; }
    std::shared_ptr<MW_Card> getCard() const { return card; }
    // Forgets what is selected (after a card reset the card has nothing selected).
    void forgetSelection()
    {
        currentAID.clear();
        currentPath.clear();
        currentFileSize = 0;
    }
    // The serial number as far as it has been read (never reads the card).
    const bytes& knownSerialNumber() const { return serialNumber; }

protected:
    // True when `atr` is the ATR of `profile` (masked when the profile has a mask).
    static bool atrMatches(const CardProfile& profile, const std::vector<unsigned char>& atr);
    // Replaces the data layer (the old one is destroyed); the controller owns it.
    void setData(MW_Data* layer);
    // -1100 with its message when the controller or the command set is missing.
    long checkBase(const char* function, int line) const;
    long checkContainer(const char* function, int line, const container_ptr& container, bool needPin) const;
    // The PIN reference a VERIFY of this container goes to, and its counter.
    struct PinCounter {
        uint8_t reference = 0;
        int64_t* triesLeft = nullptr;
        int64_t maxTries = 0;
    };
    PinCounter verifyCounter(const container_ptr& container);
    // Shared tail of the change and unblock checks for SW1 63.
    long wrongPinAnswer(const container_ptr& container, const MW_APDU& apdu);
    // Logs out the container's PUK (0 when it has none), as the end of an unblock:
    // the PUK verified for it does not stay verified on the card.
    long logoutPuk(container_ptr& container);
    // The DER public key of a key object through the shared cache: a cached entry is
    // taken only when it is the key of the container's certificate of the same id, or,
    // for a key without a certificate, when the key's identifier is its key's digest;
    // otherwise `readFromCard` gives the key, an entry that differs from it is removed
    // (and not written again) and a missing entry is written (`storeFailed` when that
    // write failed). 0, or the failure of `readFromCard`.
    // When the key taken is a certificate's, `certificate` (if given) names it; `named`
    // (if given) tells a key without a certificate taken as its identifier names it.
    long publicKeyThroughCache(container_ptr& container, MW_PubKeyObject* key,
                               const std::function<long(bytes&)>& readFromCard, bytes& value, bool& storeFailed,
                               MW_CertObject** certificate = nullptr, bool* named = nullptr);

    MW_CardObjects cardObjects;
    bytes currentAID;
    bytes currentPath;
    unsigned long currentFileSize = 0;
    MW_Controller* controller = nullptr;
    std::shared_ptr<MW_Card> card;
    bool sharedMode = false;
    MW_Data* data = nullptr;
    bytes serialNumber;
    CardProfile profile;
};
