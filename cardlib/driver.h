#pragma once
// Driver: the one public class of the card library, and the one header a front
// end includes (`#include "cardlib/driver.h"`). A front end makes one Driver per
// reader and holds it in a shared pointer; every card operation goes through it:
// the reader and its secure channel, the card's containers and their PIN state,
// PIN verification, change, unblocking and activation, signing, verification and
// deciphering, and writing, generating and deleting card objects.
//
// Every long result is 0 or a negative library code (MW_LIB_ERROR_*, listed in
// Common/errors.h); verifySignature also answers 1 for a signature that does not
// match. Most operations also keep their result in `lastResult`; a call refused
// by the facade's own argument checks leaves it as it was.
//
// Containers come back as shared pointers, objects as plain pointers owned by the
// card library that stay valid while their Driver lives.
//
// Threads: a Driver adds no lock of its own; callers serialise their use of one
// Driver. Separate Drivers (also two on one reader) may be used at once.

#include <memory>
#include <string>
#include <vector>

#include "CardController/Protocols/passwordtype.h"
#include "Common/errors.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/dataobject.h"
#include "Data/Objects/object.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "cardprofiles.h"
#include "security_lib.h"

class MW_Controller;

class Driver {
public:
    using bytes = std::vector<unsigned char>;
    using container_ptr = std::shared_ptr<MW_Container>;

    enum user_type {
        USER_PIN = 1,
        USER_PUK = 2,
        USER_ADMIN_PIN = 4,
    };

    enum signature_alghoritm {
        SIG_RSA_RAW = 1,
        SIG_RSA_PKCS1 = 2,
        SIG_RSA_PKCS1_SHA1 = 3,
        SIG_RSA_PKCS1_SHA224 = 4,
        SIG_RSA_PKCS1_SHA256 = 5,
        SIG_RSA_PKCS1_SHA384 = 6,
        SIG_RSA_PKCS1_SHA512 = 7,
        SIG_ECDSA = 8,
        SIG_ECDSA_SHA1 = 9,
        SIG_ECDSA_SHA224 = 10,
        SIG_ECDSA_SHA256 = 11,
        SIG_ECDSA_SHA384 = 12,
        SIG_ECDSA_SHA512 = 13,
        SIG_RSA_PSS_SHA256 = 14,
        SIG_RSA_PSS_SHA384 = 15,
        SIG_RSA_PSS_SHA512 = 16,
    };

    // What a signature algorithm stands for.
    struct algorithm_info {
        int keyType;  // MW_Object::key_type
        MW_Security::data_format format;
        MW_Security::padding_type padding;
        bool verifiable;  // accepted by verifySignature
    };
    // The row of `algorithm`; false for a value outside the table.
    static bool algorithmInfo(int algorithm, algorithm_info& out);

    // Binds the reader and connects the card; the outcome is in `lastResult` (0, or
    // -2002 with the reader bound but the card not recognised, or an error).
    Driver(std::string readerName, CardProfile::card_type cardType, bool sharedMode, void* param);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    virtual ~Driver();

    long lastResult = 0;

    // ---- reader and secure channel ----
    long setDriverParam(void* param);
    void disableCache();
    void disableConstantObjectsCache();
    void allowInputPasswordFromPinPad(bool allow);
    long tryEnableCache();
    // The password is copied into a wiped buffer; `type` is a DRIVER::TYPE_PASSWORD.
    long performSecureConnection(std::vector<unsigned char> password, int type);
    long performSecureConnection();
    long restoreSecureConnection();
    // restoreSecureConnection() (`restore`) or performSecureConnection() when the first
    // command needs the channel, for a card identified by its serial whose state the
    // card-state store holds; at once otherwise.
    long deferSecureConnection(bool restore);
    long destroySecureConnection();
    // Wipes what the Driver keeps to open the card's secure channel again (the CAN or
    // other password of the channel, the channel's session keys) without a word to the
    // card: for a card that went, and in a forked child, which must not use its
    // parent's connection. Afterwards the channel opens only with a password given anew.
    void forgetSecrets();
    long performChipAuthentication();
    long getReaderFeatures(int& features);
    long state(bool checkChannel);
    std::string getReaderName();
    bytes getAtr();
    int getCardType();
    bool isRequiredPasswordForSecureConnection();
    bool isPinPad();
    long authenticateChip(bytes data, int type);
    long authenticateTerminal(bytes data, int type);
    long authenticateTerminal(std::vector<bytes> certificates, bytes key);
    long authenticateTerminal(bytes data);
    long getActivationCodeLength(int& min, int& max);
    long hashData(bytes data, MW_Security::data_format format, bytes& digest);
    long hashData(std::vector<bytes> parts, MW_Security::data_format format, bytes& digest);
    static std::string getSslErrors();

    // ---- containers ----
    long getContainers(std::vector<container_ptr>& out, bool refresh);
    // The containers and certificates as the card holds them now, not as any copy
    // kept of its files (see MW_Controller).
    long getContainersFromCard(std::vector<container_ptr>& out);
    long getParentContainer(const container_ptr& container, container_ptr& out);
    // askCard: from the card alone, not from the shared cache (see MW_Controller).
    long statusContainers(std::vector<container_ptr>& list, bool withPuk, bool askCard = false);
    long getContainer(int index, container_ptr& out);
    long readDataAllObjects(std::vector<container_ptr>& list, bool reread);
    long readDataAllObjects(container_ptr& container, bool reread);
    long readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool reread);
    long readDataObject(container_ptr& container, MW_Object* object, bool reread);
    long getSerialNumber(bytes& out);
    long getTriesLeft(container_ptr& container, bool puk);
    bool isActive(container_ptr& container);
    bool isLock(container_ptr& container);
    bool isLogin(container_ptr& container);
    bool isPUK(container_ptr& container);
    bool isAdminPIN(container_ptr& container);
    bool isEmptyPIN(container_ptr& container);
    bool isKeyCertGen(container_ptr& container);

    // ---- PINs ----
    long activeContainer(container_ptr container, bytes newPin, bytes activationCode, bool puk);
    // Verifies the PIN as `user`, then resets the container on the card with the label.
    long initContainer(container_ptr container, bytes pin, bytes label, user_type user);
    long verifyPassword(container_ptr container, bytes pin, user_type user);
    long logoutPassword(container_ptr container, user_type user);
    long changePassword(container_ptr container, bytes oldPin, bytes newPin, bool puk);
    long unblockPassword(container_ptr container, bytes value, bool flag);
    long unblockPassword(container_ptr container, bytes puk, bytes newPin, bool flag);
    long initPassword(container_ptr container, bytes value);

    // ---- keys and objects ----
    long deleteObject(container_ptr container, MW_Object* object);
    long createObject(MW_Object* object, container_ptr container, MW_Object** created);
    long generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                         MW_Object** privateKey, MW_Object** publicKey);
    // RSA signatures come back with the modulus length, ECDSA ones as DER.
    long signatureData(container_ptr container, MW_Object* key, bytes data, signature_alghoritm algorithm,
                       bytes& signature);
    long verifySignature(container_ptr container, MW_Object* key, bytes data, bytes signature,
                         signature_alghoritm algorithm);
    long decipherData(container_ptr container, MW_Object* key, bytes data, bytes& out);

    // Holds the card for this Driver across several calls (each call's own hold nests
    // inside): no other program reaches the card until releaseCard. 0 when held; every
    // successful holdCard needs its releaseCard.
    long holdCard();
    long releaseCard();
    // The reader's count of card insertions and removals, asked afresh (a card taken
    // out and put back is another count): 0 with the count, -2001 without a card,
    // -1901 without the reader, -1101 for a reader that keeps no count.
    long cardEvents(unsigned long& count);
    // The number of the card connection in use (MW_Reader::connectionNumber): while
    // it stays, a card taken out or reset makes the next exchange fail. 0 when the
    // reader makes no such promise.
    uint64_t connectionNumber() const;
    // A call of that connection failed at the reader and no command was answered through
    // it since (MW_Reader::connectionFailed): its card may be going, before the reader
    // service tells so.
    bool connectionFailed() const;
    // The PIN states of one listing pass (MW_Controller::beginPinStatePass): the
    // number of a new pass, and of the open one (0 when none is open).
    uint64_t beginPinStatePass();
    uint64_t pinStatePass();

    // The controller behind the facade, for the library's own tests and tools.
    MW_Controller& getController() { return *controller; }

private:
    long store(long result)
    {
        lastResult = result;
        return result;
    }

    std::string readerName;
    std::unique_ptr<MW_Controller> controller;
};
