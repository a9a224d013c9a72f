#pragma once
// Card controller of the KELVANOR_TOVU, KELVANOR_SARV_II and KELVANOR_TOVU_CL cards
// (ChipDoc 2.0 command set). It keeps the profile it was built with; its card type
// names the model.
//
// - Card image: the EF.DIR, ODF, AODF, DODF and SKDF of the signature application
//   are built in and sit in the card-file cache from construction on; the token
//   information, the key directory files and the objects come from the card.
// - Secure channel: PACE with the CAN. The contact models read the CAN from EF 2F 02
//   (tag 80) under the master file; the contactless model never reads it and needs
//   the CAN from outside. Everything behind the channel goes out under secure
//   messaging; a PIN, key or key-object command is never sent when the channel
//   cannot be set up again (the operation ends with that error).
// - PINs: VERIFY references are the PIN references or-ed with 0x80. A new card has
//   no user PIN objects: the activation PIN (0x82) and the CREATE of the PIN object
//   activate one. `verifiedPins` remembers which reference was verified for which
//   container inside the current session, so a logout resets every one of them.
// - Keys: each user container has a key DF (DF 0A, 1A, 2A), a key directory file
//   (52 x1: PrKDF, PuKDF, CDF) and a certificate file (52 x2). The container is tied
//   to them by its PIN reference. Key objects (SDOs) are created, filled with PUT
//   DATA or generated on the card; a failed import or generation removes exactly
//   the key objects that call created.
//
// Threads: none of its own; MW_Controller serialises every call and holds the
// reader transaction around it. Secrets (CAN, PINs, key components) stay in wiped
// buffers and are never logged: only lengths, references and codes are.

#include <utility>
#include <vector>

#include "CardController/Protocols/pacecontroller.h"
#include "CardController/cardcontroller.h"

class MW_PubKeyObject;

class MW_CardControllerKelvanorZARN : public MW_CardController {
public:
    MW_CardControllerKelvanorZARN(MW_Controller* controller, bool sharedMode, CardProfile profile);
    ~MW_CardControllerKelvanorZARN() override;

    // A controller when the connected card's ATR equals, byte for byte, the ATR
    // of one of the three models, else null.
    static std::unique_ptr<MW_CardController> checkController(MW_Controller* controller, bool sharedMode);

    // ---- card model, files (cardcontrollerkelvanorzarn.cpp) ----
    bool supportPinpad() override;
    bool canDeferSecureConnection() override { return true; }
    bool pinReachableAsSelected(const container_ptr& container) const override;
    long getSerialNumber(bytes& out) override;
    long select(const bytes& aid, const bytes& path, bool force, unsigned long* fileSize) override;
    long readEx(bytes& out, const bytes& aid, const bytes& path, unsigned long offset, bool selectApplication,
                bool selectFile, bytes tag) override;
    long getMaxApduSize(bool sending) override;
    long selectAID(const bytes& aid, bool force) override;
    // Reads the CSN file (tag 80) from the card into the cached serial number: 0 or -1100.
    long getSerialNumberCard();

    // ---- secure channel (cardcontrollerkelvanorzarn.cpp) ----
    void setSecureConnectionPassword(SecureVector<uint8_t> secret, const DRIVER::TYPE_PASSWORD& type) override;
    long performSecureConnection(const SecureVector<uint8_t>& secret, const DRIVER::TYPE_PASSWORD& type) override;
    long performSecureConnection() override;
    long restoreSecureConnection() override;
    long destroySecureConnection() override;
    void forgetSecrets() override;
    long checkSecureConnection() override;
    long encryptApdu(MW_APDU& command) override;
    long decryptApdu(MW_APDU& protectedResponse, MW_APDU& plainResponse) override;

    // ---- PINs (cardcontrollerkelvanorzarn_pin.cpp) ----
    long performVerifyPassword(container_ptr& container, const bytes& pin, bool statusOnly) override;
    long getPerformPasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& pin, bool statusOnly) override;
    long checkVerifyPassword(container_ptr& container, MW_APDU& apdu, bool statusOnly) override;
    long verifyPassword(container_ptr& container, const bytes& pin, bool statusOnly) override;
    long getLogoutPasswordCommand(container_ptr& container, MW_APDU& apdu) override;
    long checkLogoutPassword(container_ptr& container, MW_APDU& apdu) override;
    long logoutPassword(container_ptr& container) override;
    long performChangePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin) override;
    long getChangePasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& oldPin, const bytes& newPin,
                                  bool& flag) override;
    long endChangePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin) override;
    long performUnblockPassword(container_ptr& container, const bytes& puk, const bytes& newPin,
                                bool withNewPin) override;
    long getUnblockPasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& puk, bool& flag,
                                   bool withNewPin) override;
    long getUnblockPasswordCommand(container_ptr& container, MW_APDU& apdu, const bytes& puk, const bytes& newPin,
                                   bool& flag, bool withNewPin) override;
    // Both forms end with the PUK logged out.
    long endUnblockPassword(container_ptr& container, long result, const bytes& puk, bool withNewPin) override;
    long endUnblockPassword(container_ptr& container, long result, const bytes& puk, const bytes& newPin,
                            bool withNewPin) override;
    // Activates the container's PIN: the activation PIN verified under 0x82, then
    // the PIN object created with `newPin`.
    long activeContainer(container_ptr& container, const bytes& newPin, const bytes& activationPin) override;
    long statusContainers(std::vector<container_ptr>& containers) override;
    int getNotActivateFlag() override;
    DRIVER::TYPE_PASSWORD getDefaulTypePassword() override;
    // Probes the card for the container's PIN object and updates the not-activated,
    // locked and tries-left state; 0 when the PIN exists and is usable.
    long isActive(container_ptr& container);

    // ---- containers, reading, signing (cardcontrollerkelvanorzarn_objects.cpp) ----
    long getContainers(std::vector<container_ptr>& containers) override;
    long readDataAllObjects(std::vector<container_ptr>& containers, bool reload) override;
    long readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool reload) override;
    long signatureData(container_ptr& container, MW_PrivKeyObject* key, const bytes& data,
                       MW_Security::data_format format, MW_Security::padding_type padding, bytes& signature) override;
    // The public key of a key object from its SDO (GET DATA), through the shared cache
    // (a cached key is taken only when it is the key of its certificate).
    long getSDOPublicKey(container_ptr container, MW_Object* object);

    // ---- writing (cardcontrollerkelvanorzarn_write.cpp) ----
    long initContainer(container_ptr& container, bytes label) override;
    long deleteObject(container_ptr& container, MW_Object* object, bool force) override;
    long createObject(container_ptr& container, MW_Object* object, MW_Object** created) override;
    long generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                         MW_Object** privateKey, MW_Object** publicKey) override;
    // 0 when the key SDO exists, -2317 when it does not, another code when the probe
    // failed. `keyType` is a MW_Card::key_type (0 RSA, else EC).
    long existKey(int keyType, uint8_t reference, bool priv);
    // 0 when the key SDO is gone afterwards (deleted now or absent before).
    // `keyType` is a MW_Object::key_type (2 RSA, else EC).
    long deleteKey(container_ptr& container, int keyType, uint8_t reference, bool priv);

    // Where a user container keeps its keys on the card.
    struct KeyPlace {
        const CardProfile::descryptionContainer* description = nullptr;
        bytes keyDf;      // DF 0A, 1A or 2A
        bytes directory;  // 52 01, 52 11 or 52 21
        bytes certFile;   // 52 02, 52 12 or 52 22
    };
    // The place of the container, chosen by its PIN reference; -1100 "Profile not
    // found" for the PUK, the Admin PIN and anything else.
    long keyPlace(const container_ptr& container, KeyPlace& out) const;

    // For tests: the verified-PIN list and the session record.
    const std::vector<std::pair<bytes, uint8_t>>& getVerifiedPins() const { return verifiedPins; }
    const MW_PaceController::pace_params& getPaceParams() const { return paceParams; }
    const SecureVector<uint8_t>& getStoredCan() const { return storedCan; }

private:
    enum class CanRead { Ok, NotAllowed, ReadError, Broken };
    // The tag-80 value of an EF under the master file (`name` for the log), read from
    // the card with its own commands, through no cache.
    CanRead readMfValue(const bytes& fid, const char* name, SecureVector<uint8_t>& value);
    CanRead readCan(SecureVector<uint8_t>& can);
    long runPace(const SecureVector<uint8_t>& secret, DRIVER::TYPE_PASSWORD type);
    // Restores the channel when MW_Controller has none: 0, or the restore's code.
    long ensureChannel();
    // Sends a built command with secure messaging and chaining; the transmission code.
    long send(MW_APDU& apdu);
    // Whether an entry of the other half of a key pair (a private key for a public key
    // that goes, a public key for a private one) names the key object at `reference` in
    // the key DF `path`: the public key object on the card stays for it.
    static bool keyNamedElsewhere(container_ptr& container, const MW_Object* gone, bool goneIsPublic,
                                  uint8_t reference, const bytes& path);
    // Builds, sends and checks one SDO deletion.
    long deleteSdo(uint8_t reference, int keyType, bool priv, const char* buildError, const char* sendError,
                   const char* statusError);
    // Selects a PIN's file under the container's application.
    long selectPinPath(const container_ptr& container, bool force);
    // A VERIFY or logout (`command`) of the container's PIN, sent where the card stands
    // when the PIN is reachable from there; answered "not found" there, once more after
    // the selection of the PIN's file.
    template <typename Command>
    long pinCommandAsSelected(const container_ptr& container, Command&& command);
    void recordVerified(const container_ptr& container, uint8_t reference);
    // Removes the key objects at `reference` that `created` lists (rollback).
    void removeCreated(container_ptr& container, int keyType, uint8_t reference, bool privCreated, bool pubCreated);
    // Channel, key DF and a free key reference for the listed kinds (private or public).
    long prepareKeyDf(container_ptr& container, const KeyPlace& place, const std::vector<bool>& privateKinds,
                      uint8_t& reference);
    long importKey(container_ptr& container, MW_Object* object, const KeyPlace& place, MW_Object** created);
    long writeEntry(container_ptr& container, MW_Object* object, const KeyPlace& place, MW_Object** created);
    // The card's DER public key of a key object (GET DATA of its SDO, under the channel).
    long readCardPublicKey(container_ptr& container, MW_PubKeyObject* key, bytes& der);
    // Reads the contents of the key's certificates not loaded yet (failures only logged).
    void loadRelatedCertificates(container_ptr& container, MW_PubKeyObject* key);

    // ---- signing (cardcontrollerkelvanorzarn_objects.cpp) ----
    // What the last signature left on the card: the key selected under the
    // application and the environment set for it, valid at the card-state epoch
    // read after it (MW_Controller::cardStateEpoch).
    struct SigningState {
        bool valid = false;
        bytes aid, path;
        uint8_t keyReference = 0;
        uint8_t algorithm = 0;
        uint64_t epoch = 0;
        // The environment is set on the card for that key; false once a PIN was
        // verified or logged out since (the selection may still stand).
        bool environment = true;
    };
    // The commands a signature sends before PSO COMPUTE DIGITAL SIGNATURE.
    struct SignStep {
        bool select = true;
        bool environment = true;
    };
    static bool cardGone(long code);
    void forgetSigningState();
    // Leaves out the SELECT and MSE SET the card provably has from this session.
    SignStep signingSteps(const container_ptr& container, const MW_PrivKeyObject* key, uint8_t algorithm) const;
    long runSigning(container_ptr& container, MW_PrivKeyObject* key, uint8_t algorithm, const bytes& block,
                    const SignStep& steps, MW_APDU& apdu);

    // ---- selection (cardcontrollerkelvanorzarn.cpp) ----
    // The selection this controller remembers is the card's for sure: it was made by
    // a SELECT of the application, then only by this controller's own selections,
    // and nothing but commands that keep the card's state reached the card since
    // (the card-state epoch read after the last selection is unchanged), all under
    // the open channel. Another program's command in between ends the channel's
    // session, so the next command of ours is refused instead of running elsewhere.
    bool selectionStands(const bytes& aid, const bytes& path) const;
    // The application is the card's current DF for sure (its own selection stands, or
    // that of one of its EFs).
    bool applicationIsCurrentDF(const bytes& aid) const;
    // What is selected is an EF right below the application (its DF is the application).
    bool efBelowApplication() const;
    // Records a selection just made: an application's (`fromApplication`) starts
    // the chain anew, a file's continues it only when the one before stood.
    void selectionMade(bool fromApplication, uint64_t epochBefore);
    bool selectionKnown = false;
    uint64_t selectionEpoch = 0;

    SigningState signingState;
    bool lastSignRefusedByCard = false;
    bool environmentOutlivesSignature = true;  // false once the card wanted MSE SET again

    bool contactless = false;
    MW_PaceController::pace_params paceParams;
    SecureVector<uint8_t> storedCan;
    std::vector<std::pair<bytes, uint8_t>> verifiedPins;
};
