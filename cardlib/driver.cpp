/*
 * Puts a logged, error-tracking front on MW_Controller, which does the card work. A typical call
 * writes an entry line, checks its arguments, forwards to the controller, keeps the result in
 * lastResult through store() and writes an exit line. Methods that take PINs by value also wipe
 * their copies once the controller is done with them. Some queries and early refusals skip
 * store(), so lastResult then still describes an earlier call. Signature calls first turn an
 * algorithm number into key type, hash and padding through one fixed table.
 */
#include "driver.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>

#include "CardController/cardcontroller.h"
#include "Reader/reader.h"
#include "Common/trace.h"
#include "Controller/controller.h"

MW_TRACE_SOURCE("driver", MW_ErrorDomain::Library);

namespace {

// OpenSSL wants both numbers to be powers of two. With these values the heap splits into at most
// 512 blocks of 32 bytes.
constexpr size_t kSecureHeapSize = 16384;
constexpr size_t kSecureHeapMinBlock = 32;

// Row order is part of the interface: algorithmInfo reads row number minus 1, so the rows must
// follow the signature_alghoritm values from SIG_RSA_RAW to SIG_RSA_PSS_SHA512. The last column
// decides whether verifySignature accepts the algorithm; the SHA-224 rows are false there, though
// signatureData still takes them.
constexpr Driver::algorithm_info kAlgorithms[16] = {
    {MW_Object::KEY_RSA, MW_Security::HASH_UNKNOWN, MW_Security::PADDING_NONE, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_UNKNOWN, MW_Security::PADDING_PKCS1, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA1, MW_Security::PADDING_PKCS1, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA224, MW_Security::PADDING_PKCS1, false},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA256, MW_Security::PADDING_PKCS1, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA384, MW_Security::PADDING_PKCS1, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA512, MW_Security::PADDING_PKCS1, true},
    {MW_Object::KEY_EC, MW_Security::HASH_UNKNOWN, MW_Security::PADDING_NONE, true},
    {MW_Object::KEY_EC, MW_Security::HASH_SHA1, MW_Security::PADDING_NONE, true},
    {MW_Object::KEY_EC, MW_Security::HASH_SHA224, MW_Security::PADDING_NONE, false},
    {MW_Object::KEY_EC, MW_Security::HASH_SHA256, MW_Security::PADDING_NONE, true},
    {MW_Object::KEY_EC, MW_Security::HASH_SHA384, MW_Security::PADDING_NONE, true},
    {MW_Object::KEY_EC, MW_Security::HASH_SHA512, MW_Security::PADDING_NONE, true},
    // PSS is checked in software as well.
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA256, MW_Security::PADDING_PSS, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA384, MW_Security::PADDING_PSS, true},
    {MW_Object::KEY_RSA, MW_Security::HASH_SHA512, MW_Security::PADDING_PSS, true},
};

// Guards the casts to MW_Controller::user_type below, since an enum argument can carry a number
// that names no user.
bool knownUser(int user)
{
    return user == Driver::USER_PIN || user == Driver::USER_PUK || user == Driver::USER_ADMIN_PIN;
}

// The process's OpenSSL secure heap, set up by the first Driver.
void setUpSecureHeap()
{
    // One flag for the whole process: the secure heap is global to OpenSSL, and drivers may be
    // constructed on several threads at once. Later callers wait until the first has finished.
    static std::once_flag once;
    // Tells the thread that ran the set-up from those that found it done, so that each call logs
    // one outcome.
    bool ranHere = false;
    std::call_once(once, [&] {
        ranHere = true;
        // Other code in the process may have set up the heap already; its size is then left as it
        // is.
        if (CRYPTO_secure_malloc_initialized() == 1) {
            MW_INFO(MW_LOG_INFO, "secure_malloc is initialized, skip");
            return;
        }
        const int r = CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinBlock);
        if (r == 1) {
            MW_INFO(MW_LOG_INFO, "secure_malloc_init from %i to %i bytes success",
                    static_cast<int>(kSecureHeapMinBlock), static_cast<int>(kSecureHeapSize));
        } else {
            // A failure is logged and not passed on. Without a secure heap, OpenSSL serves secure
            // allocations from the ordinary one. Emptying the error queue here keeps a later
            // OpenSSL call from being blamed for this error.
            const std::string sslErrors = Driver::getSslErrors();  // takes them off the thread's queue
            MW_INFO(MW_LOG_INFO, "secure_malloc_init failed, err=%i sslerr=%s", r, sslErrors.c_str());
        }
    });
    if (!ranHere) MW_INFO(MW_LOG_INFO, "secure_malloc is initialized, skip");
}

}  // namespace

// Number 5 reads row 4, RSA with SHA-256 and PKCS1 padding. A number out of range returns false
// and leaves out untouched.
bool Driver::algorithmInfo(int algorithm, algorithm_info& out)
{
    if (algorithm < SIG_RSA_RAW || algorithm > SIG_RSA_PSS_SHA512) return false;
    out = kAlgorithms[algorithm - 1];
    return true;
}

// Entry line, the controller's result kept in lastResult, exit line.
#define DRIVER_STORED(expr)                      \
    do {                                         \
        MW_CALL(MW_LOG_DRIVER);                  \
        MW_RETURN(MW_LOG_DRIVER, store((expr))); \
    } while (0)

// For answers that should not replace lastResult: same log lines as DRIVER_STORED, without
// store(). The expression is evaluated after the entry line, so lines logged by the call appear
// inside it.
#define DRIVER_PASSED(expr)               \
    do {                                  \
        MW_CALL(MW_LOG_DRIVER);           \
        MW_RETURN(MW_LOG_DRIVER, (expr)); \
    } while (0)

// A value or bool answer: both lines in the driver category.
#define DRIVER_VALUE(expr)                                                                              \
    do {                                                                                                \
        MW_CALL(MW_LOG_DRIVER);                                                                         \
        auto v_ = (expr);                                                                               \
        MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_DRIVER, static_cast<int>(v_)); \
        return v_;                                                                                      \
    } while (0)

// A failed connection isn't thrown: the object exists either way, and the caller has to look at
// lastResult. The controller is made in the initialiser list, before anything can use it.
Driver::Driver(std::string name, CardProfile::card_type cardType, bool sharedMode, void* param)
    : controller(std::make_unique<MW_Controller>())
{
    MW_CALL(MW_LOG_DRIVER);
    if (name.empty()) {
        MW_ERROR("Reader name is empty");
        lastResult = MW_LIB_ERROR_NO_READER;
    }
    // Done before create, so the secure heap is in place for whatever the controller allocates
    // from it.
    setUpSecureHeap();
    // A local copy goes to create and is not read again; getCardType asks the controller for the
    // type instead.
    CardProfile::card_type type = cardType;
    lastResult = controller->create(name, type, sharedMode, param);
    readerName = name;
    // A non-zero result is logged in the error category, success in the driver category.
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, lastResult ? MW_LOG_ERROR : MW_LOG_DRIVER,
                     static_cast<int>(lastResult));
}

// Defined here, where controller.h is included, because deleting the controller needs its full
// type.
Driver::~Driver() = default;

// ---- reader and secure channel ----

long Driver::setDriverParam(void* param)
{
    DRIVER_STORED(controller->setReaderParam(param));
}

void Driver::disableCache()
{
    MW_CALL(MW_LOG_DRIVER);
    controller->disableCache();
}

void Driver::disableConstantObjectsCache()
{
    MW_CALL(MW_LOG_DRIVER);
    controller->disableConstantObjectsCache();
}

void Driver::allowInputPasswordFromPinPad(bool allow)
{
    MW_CALL(MW_LOG_DRIVER);
    controller->allowInputPasswordFromPinPad(allow);
}

long Driver::tryEnableCache()
{
    DRIVER_STORED(controller->tryEnableCache());
}

long Driver::performSecureConnection(std::vector<unsigned char> password, int type)
{
    MW_CALL(MW_LOG_DRIVER);
    // The password moves to its SecureVector copy and the parameter is wiped before the card is
    // contacted, so the plain copy doesn't stay in memory during the exchange. The wipe covers
    // this method's copy; a vector the caller still holds is the caller's to wipe.
    SecureVector<unsigned char> secret(password);
    OPENSSL_cleanse(password.data(), password.size());
    const long r = controller->performSecureConnection(secret, static_cast<DRIVER::TYPE_PASSWORD>(type));
    secret.clear();
    MW_RETURN(MW_LOG_DRIVER, store(r));
}

long Driver::performSecureConnection()
{
    DRIVER_STORED(controller->performSecureConnection());
}

long Driver::restoreSecureConnection()
{
    DRIVER_STORED(controller->restoreSecureConnection());
}

long Driver::deferSecureConnection(bool restore)
{
    DRIVER_STORED(controller->deferSecureConnection(restore));
}

long Driver::destroySecureConnection()
{
    DRIVER_STORED(controller->destroySecureConnection());
}

// Writes no log line and leaves lastResult alone.
void Driver::forgetSecrets()
{
    controller->forgetSecrets();
}

long Driver::performChipAuthentication()
{
    DRIVER_STORED(controller->performChipAuthentication());
}

long Driver::getReaderFeatures(int& features)
{
    DRIVER_STORED(controller->readerFeatures(features));
}

long Driver::state(bool checkChannel)
{
    DRIVER_STORED(controller->state(checkChannel));
}

// Gives the name passed to the constructor, without asking the reader.
std::string Driver::getReaderName()
{
    return readerName;
}

// Returns bytes, not a code, so nothing is stored in lastResult and no exit line is written.
Driver::bytes Driver::getAtr()
{
    MW_CALL(MW_LOG_DRIVER);
    return controller->getATRcard();
}

int Driver::getCardType()
{
    DRIVER_VALUE(controller->getCardControllerType());
}

bool Driver::isRequiredPasswordForSecureConnection()
{
    DRIVER_VALUE(controller->isRequiredPasswordForSecureConnection());
}

bool Driver::isPinPad()
{
    MW_CALL(MW_LOG_DRIVER);
    // Starts at 0, so a query that fails without filling it in answers false. The stored result
    // tells "no PIN pad" from "could not ask".
    int features = 0;
    MW_INFO(MW_LOG_DRIVER, "getReaderFeatures");
    store(controller->readerFeatures(features));
    const bool pinpad = (features & MW_Controller::READER_FEATURE_PINPAD) != 0;
    MW_LoggerC::ret1(__func__, mwTraceSource_.name, __LINE__, MW_LOG_DRIVER, pinpad ? 1 : 0);
    return pinpad;
}

// Chip and terminal authentication with caller-supplied data ignore their arguments and record
// MW_LIB_ERROR_NOT_SUPPORTED in lastResult. performChipAuthentication is the one that reaches the
// controller.
long Driver::authenticateChip(bytes, int)
{
    DRIVER_STORED(MW_LIB_ERROR_NOT_SUPPORTED);
}

long Driver::authenticateTerminal(bytes, int)
{
    DRIVER_STORED(MW_LIB_ERROR_NOT_SUPPORTED);
}

long Driver::authenticateTerminal(std::vector<bytes>, bytes)
{
    DRIVER_STORED(MW_LIB_ERROR_NOT_SUPPORTED);
}

long Driver::authenticateTerminal(bytes)
{
    DRIVER_STORED(MW_LIB_ERROR_NOT_SUPPORTED);
}

long Driver::getActivationCodeLength(int& min, int& max)
{
    MW_CALL(MW_LOG_DRIVER);
    // -1 stands for "no length known" and remains when the type has no profile; the call still
    // returns 0. KELVANOR_SARV has -1 in its own row, while the other models in the table give 6
    // and 6.
    min = -1;
    max = -1;
    const int type = controller->getCardControllerType();
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        if (static_cast<int>(p.cardType) != type) continue;
        min = p.activationCodeMinLength;
        max = p.activationCodeMaxLength;
    }
    MW_RETURN(MW_LOG_DRIVER, 0L);
}

// Wraps the data as a single part. Because that list has one element, empty data passes the check
// for missing parts and is handed on for hashing. This form stores the result in lastResult;
// calling the list form directly does not.
long Driver::hashData(bytes data, MW_Security::data_format format, bytes& digest)
{
    DRIVER_STORED(hashData(std::vector<bytes>{std::move(data)}, format, digest));
}

long Driver::hashData(std::vector<bytes> parts, MW_Security::data_format format, bytes& digest)
{
    MW_CALL(MW_LOG_DRIVER);
    if (parts.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Data is empty");
    // Checked before digest is cleared, so a refused format leaves the caller's digest as it was.
    switch (format) {
        case MW_Security::HASH_SHA1:
        case MW_Security::HASH_SHA224:
        case MW_Security::HASH_SHA256:
        case MW_Security::HASH_SHA384:
        case MW_Security::HASH_SHA512: break;
        default: MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Signature alghoritm is not supported");
    }
    digest.clear();
    const int r = MW_Security::hashValuesToKey(format, parts, digest);
    // The hashing code's own error number goes to the log; the caller sees MW_LIB_ERROR_GENERAL.
    if (r != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Canot hash data | %i", r);
    MW_RETURN(MW_LOG_DRIVER, 0L);
}

std::string Driver::getSslErrors()
{
    // The memory BIO collects the printed errors and is freed on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return std::string();
    // Prints and removes the errors queued for the calling thread, so a second call in a row gives
    // an empty string.
    ERR_print_errors(bio.get());
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &text);
    // The text belongs to the BIO, so it has to be copied before the BIO goes.
    return n > 0 && text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// ---- containers ----

long Driver::getContainers(std::vector<container_ptr>& out, bool refresh)
{
    DRIVER_STORED(controller->getContainers(out, refresh));
}

long Driver::getContainersFromCard(std::vector<container_ptr>& out)
{
    DRIVER_STORED(controller->getContainersFromCard(out));
}

long Driver::getParentContainer(const container_ptr& container, container_ptr& out)
{
    DRIVER_STORED(controller->getParentContainer(container, out));
}

long Driver::statusContainers(std::vector<container_ptr>& list, bool withPuk, bool askCard)
{
    DRIVER_STORED(controller->statusContainers(list, withPuk, askCard));
}

long Driver::getContainer(int index, container_ptr& out)
{
    MW_CALL(MW_LOG_DRIVER);
    // Must come before the cast: -1 as unsigned long would be a huge index. Here the refusal is
    // stored in lastResult too, and out is emptied so that no old container is taken for the
    // answer. An index that is too high is left to the controller.
    if (index < 0) {
        out.reset();
        MW_FAIL(store(MW_LIB_ERROR_INVALID_PARAMETER), "Index getting container is to high");
    }
    MW_RETURN(MW_LOG_DRIVER, store(controller->getContainer(static_cast<unsigned long>(index), out, false)));
}

long Driver::readDataAllObjects(std::vector<container_ptr>& list, bool reread)
{
    DRIVER_STORED(controller->readDataAllObjects(list, reread));
}

long Driver::readDataAllObjects(container_ptr& container, bool reread)
{
    // The controller works on a list, so the handle is copied into one of length one. The caller's
    // container is not assigned from that list afterwards.
    std::vector<container_ptr> one{container};
    DRIVER_STORED(controller->readDataAllObjects(one, reread));
}

long Driver::readDataObjects(container_ptr& container, std::vector<MW_Object*> objects, bool reread)
{
    MW_CALL(MW_LOG_DRIVER);
    // All pointers are checked before any object is read, so one null refuses the whole request.
    // The refusal is returned but not stored in lastResult.
    for (MW_Object* o : objects)
        if (!o) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    MW_RETURN(MW_LOG_DRIVER, store(controller->readDataObjects(container, std::move(objects), reread)));
}

// Logging, the null check and storing happen in readDataObjects.
long Driver::readDataObject(container_ptr& container, MW_Object* object, bool reread)
{
    return readDataObjects(container, std::vector<MW_Object*>{object}, reread);
}

long Driver::getSerialNumber(bytes& out)
{
    // Returned and logged as a plain value, so even a failure code leaves lastResult unchanged;
    // getTriesLeft does the same.
    DRIVER_VALUE(controller->getSerialNumber(out));
}

long Driver::getTriesLeft(container_ptr& container, bool puk)
{
    DRIVER_VALUE(controller->getTriesLeft(container, puk));
}

// This call, pinStatePass and the yes-or-no container queries after it forward straight to the
// controller, with no log line and no change to lastResult.
uint64_t Driver::beginPinStatePass()
{
    return controller->beginPinStatePass();
}

uint64_t Driver::pinStatePass()
{
    return controller->pinStatePass();
}

bool Driver::isActive(container_ptr& c)
{
    return controller->isActive(c);
}
bool Driver::isLock(container_ptr& c)
{
    return controller->isLock(c);
}
bool Driver::isLogin(container_ptr& c)
{
    return controller->isLogin(c);
}
bool Driver::isPUK(container_ptr& c)
{
    return controller->isPUK(c);
}
bool Driver::isAdminPIN(container_ptr& c)
{
    return controller->isAdminPIN(c);
}
bool Driver::isEmptyPIN(container_ptr& c)
{
    return controller->isEmptyPIN(c);
}
bool Driver::isKeyCertGen(container_ptr& c)
{
    return controller->isKeyCertGen(c);
}

// ---- PINs ----

long Driver::activeContainer(container_ptr container, bytes newPin, bytes activationCode, bool puk)
{
    MW_CALL(MW_LOG_DRIVER);
    const long r = controller->activeContainer(container, newPin, activationCode, puk);
    // Both codes came in by value, so these are this method's own copies. They are wiped before
    // the result is stored and logged.
    OPENSSL_cleanse(newPin.data(), newPin.size());
    OPENSSL_cleanse(activationCode.data(), activationCode.size());
    MW_RETURN(MW_LOG_DRIVER, store(r));
}

long Driver::initContainer(container_ptr container, bytes pin, bytes label, user_type user)
{
    MW_CALL(MW_LOG_DRIVER);
    // The PIN must be accepted before the container is initialised; a refusal ends the call with
    // nothing changed by initContainer. Moving the PIN leaves verifyPassword holding it, and the
    // wipe there covers it. An unknown user type is refused there as well.
    long r = verifyPassword(container, std::move(pin), user);
    if (r != 0) MW_RETURN(MW_LOG_DRIVER, store(r));
    MW_RETURN(MW_LOG_DRIVER, store(controller->initContainer(container, std::move(label))));
}

long Driver::verifyPassword(container_ptr container, bytes pin, user_type user)
{
    MW_CALL(MW_LOG_DRIVER);
    if (!knownUser(user)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Unknown type of password");
    // The user is cast by number, so the two user_type enums must keep equal values.
    const long r = controller->verifyPassword(container, pin, static_cast<MW_Controller::user_type>(user), false);
    OPENSSL_cleanse(pin.data(), pin.size());
    MW_RETURN(MW_LOG_DRIVER, store(r));
}

long Driver::logoutPassword(container_ptr container, user_type user)
{
    MW_CALL(MW_LOG_DRIVER);
    if (!knownUser(user)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Unknown type of password");
    // Relies on the same matching of enum numbers as verifyPassword.
    MW_RETURN(MW_LOG_DRIVER, store(controller->logoutPassword(container, static_cast<MW_Controller::user_type>(user))));
}

long Driver::changePassword(container_ptr container, bytes oldPin, bytes newPin, bool puk)
{
    MW_CALL(MW_LOG_DRIVER);
    const long r = controller->changePassword(container, oldPin, newPin, puk);
    // Old and new PIN are both wiped whatever the controller returned.
    OPENSSL_cleanse(oldPin.data(), oldPin.size());
    OPENSSL_cleanse(newPin.data(), newPin.size());
    MW_RETURN(MW_LOG_DRIVER, store(r));
}

long Driver::unblockPassword(container_ptr container, bytes value, bool flag)
{
    MW_CALL(MW_LOG_DRIVER);
    const long r = controller->unblockPassword(container, value, flag);
    OPENSSL_cleanse(value.data(), value.size());
    MW_RETURN(MW_LOG_DRIVER, store(r));
}

// Differs from the form above in taking the PUK and the new PIN as two values, each wiped after
// use.
long Driver::unblockPassword(container_ptr container, bytes puk, bytes newPin, bool flag)
{
    MW_CALL(MW_LOG_DRIVER);
    const long r = controller->unblockPassword(container, puk, newPin, flag);
    OPENSSL_cleanse(puk.data(), puk.size());
    OPENSSL_cleanse(newPin.data(), newPin.size());
    MW_RETURN(MW_LOG_DRIVER, store(r));
}

// Unlike the unsupported authentication calls, this one doesn't touch lastResult.
long Driver::initPassword(container_ptr, bytes)
{
    DRIVER_PASSED(MW_LIB_ERROR_NOT_SUPPORTED);
}

// ---- keys and objects ----

long Driver::deleteObject(container_ptr container, MW_Object* object)
{
    DRIVER_STORED(controller->deleteObject(container, object, false));
}

long Driver::createObject(MW_Object* object, container_ptr container, MW_Object** created)
{
    DRIVER_STORED(controller->createObject(object, container, created));
}

long Driver::generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                             MW_Object** privateKey, MW_Object** publicKey)
{
    DRIVER_STORED(controller->generateKeyPair(container, privateTemplate, publicTemplate, privateKey, publicKey));
}

// Takes the reader lock that releaseCard gives back, so a successful hold needs a matching
// release.
long Driver::holdCard()
{
    MW_CALL(MW_LOG_DRIVER);
    MW_RETURN(MW_LOG_DRIVER, store(controller->lockReader()));
}

long Driver::releaseCard()
{
    MW_CALL(MW_LOG_DRIVER);
    MW_RETURN(MW_LOG_DRIVER, store(controller->unlockReader(0)));
}

// Works on the reader directly and translates its codes into library codes. It neither logs nor
// stores, so the return value is the sole report.
long Driver::cardEvents(unsigned long& count)
{
    MW_Reader* reader = controller->getReader();
    if (!reader) return MW_LIB_ERROR_NO_READER;
    switch (reader->cardEvents(count)) {
        case 0: return MW_LIB_SUCCESS;
        case MW_READER_ERROR_NO_CARD: return MW_LIB_ERROR_NO_CARD;
        case MW_READER_ERROR_NOT_IN_LIST: return MW_LIB_ERROR_NO_READER;
        case MW_READER_ERROR_NOT_SUPPORTED: return MW_LIB_ERROR_NOT_SUPPORTED;
        // Reader codes without a case of their own end up as a general error.
        default: return MW_LIB_ERROR_GENERAL;
    }
}

// 0 also stands for "the controller has no reader".
uint64_t Driver::connectionNumber() const
{
    const MW_Reader* reader = controller->getReader();
    return reader ? reader->connectionNumber() : 0;
}

// Without a reader the answer is false, so false alone doesn't prove that a connection exists.
bool Driver::connectionFailed() const
{
    const MW_Reader* reader = controller->getReader();
    return reader && reader->connectionFailed();
}

long Driver::signatureData(container_ptr container, MW_Object* key, bytes data, signature_alghoritm algorithm,
                           bytes& signature)
{
    MW_CALL(MW_LOG_DRIVER);
    algorithm_info a{};
    // Refuses bad input before the controller is asked; these refusals are returned without being
    // stored. Number 15, for instance, becomes RSA, SHA-384 and PSS. Whether the key really has
    // that type is not checked here.
    if (!algorithmInfo(algorithm, a)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Signature alghoritm is not supported");
    if (!key) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key is nullptr");
    if (data.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Data is empty");
    MW_RETURN(MW_LOG_DRIVER,
              store(controller->signatureData(container, key, data, a.keyType, a.format, a.padding, signature)));
}

long Driver::verifySignature(container_ptr container, MW_Object* key, bytes data, bytes signature,
                             signature_alghoritm algorithm)
{
    MW_CALL(MW_LOG_DRIVER);
    algorithm_info a{};
    // The order matters: the verifiable flag is read only after the lookup has filled a. Numbers 4
    // and 10, the SHA-224 ones, are refused here.
    if (!algorithmInfo(algorithm, a) || !a.verifiable)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Signature alghoritm is not supported");
    if (!key) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    if (data.empty() || signature.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Data is empty");
    MW_RETURN(MW_LOG_DRIVER,
              store(controller->verifySignature(container, key, data, signature, a.keyType, a.format, a.padding)));
}

// Takes no algorithm number, so the choice of scheme is left to the controller. The decrypted
// bytes go into out, which the caller owns and has to wipe if they are secret.
long Driver::decipherData(container_ptr container, MW_Object* key, bytes data, bytes& out)
{
    MW_CALL(MW_LOG_DRIVER);
    if (!key) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key is nullptr");
    if (data.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Data is empty");
    MW_RETURN(MW_LOG_DRIVER, store(controller->decipherData(container, key, data, out)));
}
