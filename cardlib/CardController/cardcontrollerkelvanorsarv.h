#pragma once
// Card controller of the KELVANOR_SARV card: an NXP P60 ChipDoc 2.0 chip with one
// PKCS#15 application ("Generic PKI") behind a fixed AID, reached through a secure
// channel opened by the IAS-ECC Diffie-Hellman key agreement (3DES secure
// messaging with the retail MAC).
//
// The Diffie-Hellman domain that protects the PINs is always read from the card
// (never from the shared cache) and checked before it is used.

#include <memory>
#include <vector>

#include "CardController/Protocols/iasecccontroler.h"
#include "CardController/cardcontroller.h"
#include "asn1.h"

class MW_DiffieHellmanObject;
class MW_Object;
class MW_PubKeyObject;

class MW_CardControllerKelvanorSarv : public MW_CardController {
public:
    // E8 28 BD 08 0F D2 50 47 65 6E 65 72 69 63: the PKCS#15 application.
    static const bytes generic_aid;

    // Largest command and answer data on this card.
    static constexpr long MAX_SEND_SIZE = 768;
    static constexpr long MAX_RECEIVE_SIZE = 1792;
    // Shortest prime of a Diffie-Hellman domain the channel accepts.
    static constexpr int MIN_DH_PRIME_BITS = 1024;
    // The public-key directory holding only the Diffie-Hellman domain entry: the
    // 89-byte entry, then zero bytes to 112.
    static const bytes domain_parameters_template;

    MW_CardControllerKelvanorSarv(MW_Controller* controller, CardProfile profile, bool sharedMode);
    ~MW_CardControllerKelvanorSarv() override;

    // A controller when the connected card's ATR matches a KELVANOR_SARV profile
    // (masked), else null.
    static std::unique_ptr<MW_CardController> checkController(MW_Controller* controller, bool sharedMode);

    // ---- card access ----
    bool supportPinpad() override;
    long getSerialNumber(bytes& out) override;
    long readEx(bytes& out, const bytes& aid, const bytes& path, unsigned long offset, bool selectApplication,
                bool selectFile, bytes tag) override;
    long createFile(const bytes& fid, int size, container_ptr container, bool activated, uint8_t shortFileId) override;
    // DELETE FILE of the selected file, protected.
    long deleteFile() override;
    long getMaxApduSize(bool sending) override;
    int getNotActivateFlag() override;

    // ---- secure channel ----
    long performSecureConnection() override;
    long restoreSecureConnection() override;
    long destroySecureConnection() override;
    long checkSecureConnection() override;
    long encryptApdu(MW_APDU& command) override;
    long decryptApdu(MW_APDU& protectedResponse, MW_APDU& plainResponse) override;
    long getResponse(SecureVector<uint8_t>& out, unsigned long le) override;

    // ---- PKCS#15 layout and container state ----
    long getContainers(std::vector<container_ptr>& containers) override;
    long statusContainers(std::vector<container_ptr>& containers) override;
    // Appends one container per PIN entry of the fixed application; sets the
    // session record's domain object and path.
    long getPKCS15(std::vector<container_ptr>& containers);
    // The container's activation state from the PIN Complexity file.
    long isActive(container_ptr& container);

    // ---- object contents ----
    long readDataAllObjects(std::vector<container_ptr>& containers, bool force) override;
    long readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool force) override;
    // Loads a public key from the card's key object (or a cached copy that matches).
    long getSDOPublicKey(container_ptr& container, MW_Object* publicKey);

    // ---- keys ----
    long generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                         MW_Object** privateKey, MW_Object** publicKey) override;
    long deleteObject(container_ptr& container, MW_Object* object, bool force) override;
    // Imports a private or public key (RSA or one of the nine named curves) into a new
    // key object with its PrKDF or PuKDF entry, or a certificate into the first free
    // certificate file with its CDF entry. A failed import removes the key object or
    // file this call created, and nothing else.
    long createObject(container_ptr& container, MW_Object* object, MW_Object** created) override;
    // 0 when the key object exists, -2317 when it does not, else a code.
    long existKey(MW_Card::key_type type, uint8_t reference, bool privateKey);
    // Deletes a key object (objectKeyType a MW_Object::key_type).
    long deleteKey(container_ptr& container, int objectKeyType, uint8_t reference, bool privateKey);
    // Selects `path` (two-byte FIDs) below the application of `container` and returns
    // the FCP of its last file.
    // The card's key type of an RSA key or a key on one of the nine named curves (an
    // OpenSSL NID); false for any other curve.
    static bool cardKeyType(int objectKeyType, int curve, MW_Card::key_type& out);
    long selectWithFCP(container_ptr& container, const bytes& path, bytes& fcp);
    // Brings the private-key directory (EF 70 02) under the rules a new file gets (the
    // PIN and the PUK) when it is personalised for the PIN alone: read, deleted, created
    // again with its size and written back; a missing file is created. 0 also when the
    // check or the rebuild could not start (the file is as it was); an error only when
    // the directory is not whole after a deletion. Its content is then kept in memory
    // and written the next time the directory is checked.
    long checkPrivateKeyDirectory(container_ptr& container);
    // Empties the container's directories and deletes the application's certificate
    // files and key objects; the domain entry of the channel stays.
    long initContainer(container_ptr& container, bytes label) override;

    // ---- signing ----
    long signatureData(container_ptr& container, MW_PrivKeyObject* key, const bytes& data,
                       MW_Security::data_format format, MW_Security::padding_type padding, bytes& signature) override;

    // ---- PIN steps ----
    long verifyPassword(container_ptr& container, const bytes& pin, bool statusOnly) override;
    long performChangePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin) override;
    long checkChangePassword(container_ptr& container, MW_APDU& apdu, const bytes& oldPin,
                             const bytes& newPin) override;
    long endChangePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin) override;
    long checkUnblockPassword(container_ptr& container, MW_APDU& apdu, long status, const bytes& pin,
                              bool withNewPin) override;
    // The one-value form is the base step: it verifies nothing.
    using MW_CardController::performUnblockPassword;
    long performUnblockPassword(container_ptr& container, const bytes& puk, const bytes& newPin,
                                bool withNewPin) override;
    // Both forms end with the PUK logged out.
    long endUnblockPassword(container_ptr& container, long result, const bytes& puk, bool withNewPin) override;
    long endUnblockPassword(container_ptr& container, long result, const bytes& puk, const bytes& newPin,
                            bool withNewPin) override;
    long activeContainer(container_ptr& container, const bytes& newPin, const bytes& activationPin) override;
    // After a change or unblock to `newPin`: clears the transport marker in the PIN
    // Complexity file (and then the container's not-activated flag) and puts the new
    // PIN's digest first in the PIN History file.
    long updatePINinfo(container_ptr& container, const bytes& newPin);

    // Reads the serial number from the card into the cached one.
    long getSerialNumberCard();
    // Loads the card's Diffie-Hellman domain into `object` (a MW_DiffieHellmanObject)
    // after checking it (checkDomain).
    long getSDODiffieHellman(MW_Object* object);

    // 0 when g, p, q (big-endian) make a usable domain: p and q prime, q divides
    // p - 1, 1 < g < p - 1, g^q = 1 mod p and p at least MIN_DH_PRIME_BITS long;
    // else -1100.
    static long checkDomain(const bytes& g, const bytes& p, const bytes& q);

    // For tests and the PKCS#15 reading: the session record.
    MW_IASECCControler::iasecc_params& sessionParams() { return iasecc_params; }

protected:
    // Reads a whole file of the application and decodes it; `undecodable` tells a
    // decoding failure (-1100) from a failed read.
    long readLayoutFile(const bytes& aid, const bytes& fid, std::vector<MW_ASN1::item>& items, bool& undecodable);

    // The PIN files: read from the card only and dropped from the file cache.
    long readPinFile(const bytes& aid, const bytes& fid, bytes& out);
    long writePinFile(const bytes& aid, const bytes& fid, bytes& content);
    // Digest length, digest and the number of history digests that count (at most
    // `depth`) of a PIN History file; no digests for an unusable file.
    static long historyDigests(const bytes& file, int depth, size_t& length, size_t& count,
                               MW_Security::data_format& format);
    // A key-object command; after a lost channel (-1701) restored and sent once
    // more when `repeatAfterLoss`.
    long sendSdo(MW_APDU& apdu, bool repeatAfterLoss);
    // Opens the channel when none is open (its failure is returned).
    long ensureChannel(container_ptr& container);
    // Writes the PKCS#15 entry of `templ` into `directory`.
    long writeEntry(container_ptr& container, MW_Object* templ, const bytes& directory, MW_Object** created,
                    bool writeContent = false);
    long readCardPublicKey(container_ptr& container, MW_PubKeyObject* key, bytes& spki);
    // Removes from the container the certificates of `read` that did not load because
    // their file is missing.
    void dropMissingCertificates(container_ptr& container, const std::vector<MW_Object*>& read);
    long clearTransportMarker(container_ptr& container);
    long clearDirectory(container_ptr& container, const bytes& fid, const char* what);
    long resetPublicKeyDirectory(container_ptr& container);
    void logoutAfterRefusal(container_ptr& container);
    // The containers' PINs count as not verified (the card's session ended).
    void forgetVerifiedPins();
    long importKey(container_ptr& container, MW_Object* object, MW_Object** created);
    long importCertificate(container_ptr& container, MW_Object* object, MW_Object** created);

    MW_IASECCControler::iasecc_params iasecc_params;
    // The private-key directory's content while the card lacks a whole copy of it.
    bytes pendingPrivateKeyDirectory;
};
