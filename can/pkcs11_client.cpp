/*
 * Loads the PKCS#11 module, keeps a list of its slots and tokens, and runs CAN submission, object
 * reads and PIN operations on them. The module comes up on demand through initialize, which calls
 * init; detectSlots then fills slots_, and detectTokens turns those slots into Token objects. Each
 * Token carries its session handle, so a session opened by one call is reused by the next. Object
 * and PIN calls look a token up by reader and label and depend on slots_ having been filled
 * earlier, whereas checkCan rescans slots and tokens itself. Secrets go to the module in buffers
 * that are overwritten when they go out of scope.
 */
#include "pkcs11_client.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QLibrary>

#include <openssl/crypto.h>

#include <vector>

#include "app.h"
#include "readers.h"
#include "remembered_can.h"

namespace {

// Overwrites a QByteArray the caller owns alone and empties it.
void wipeBytes(QByteArray& bytes)
{
    // QByteArray shares its buffer between copies and detaches on a write, so overwriting one of
    // two copies would leave the bytes in the other; hence the sole-owner condition.
    RememberedCan::wipe(bytes);
}

// A secret's bytes in a buffer of its own, overwritten when it goes.
class WipedBytes {
public:
    // The vector is built at its final size and never grows, so no reallocation leaves a copy of
    // the secret in freed memory.
    WipedBytes(const char* data, int size)
        : bytes_(reinterpret_cast<const unsigned char*>(data), reinterpret_cast<const unsigned char*>(data) + size)
    {
    }
    ~WipedBytes()
    {
        // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
        // dropped by the optimizer.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    // Copying is disabled so that each secret stays in one buffer with one destructor to overwrite
    // it.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    // An empty secret gives a null pointer with size 0, so callers pass a consistent pair to the
    // module.
    unsigned char* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

QString fixedText(const CK_UTF8CHAR* text, size_t size)
{
    // PKCS#11 text fields have a fixed width, are padded with blanks and lack a terminator, so the
    // given size is what bounds the read.
    return Pkcs11::trimRight(QString::fromUtf8(reinterpret_cast<const char*>(text), static_cast<int>(size)))
        .remove(QChar(0));
}

// Several slots of one reader differ only in what follows " #": "Reader A #2" becomes "Reader A".
// Tokens are grouped and searched under this shortened name; a description without the mark is
// used whole.
QString readerOf(const QString& description)
{
    const int cut = description.indexOf(" #");
    return cut < 0 ? description : description.left(cut);
}

bool isValidSlot(CK_SLOT_ID id)
{
    return id != Pkcs11::kNoSlot;
}

// A PIN or a CAN as the module takes it: its UTF-8 bytes.
class Secret {
public:
    explicit Secret(const QString& text) : utf8_(text.toUtf8()), bytes_(utf8_.constData(), utf8_.size())
    {
        // By now bytes_ holds its own copy, so the intermediate UTF-8 array can be overwritten at
        // once instead of lasting as long as the Secret.
        wipeBytes(utf8_);
    }
    CK_UTF8CHAR_PTR data() { return bytes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(bytes_.size()); }

private:
    // Members are initialized in declaration order, and bytes_ is built from utf8_, so utf8_ has
    // to stay declared first.
    QByteArray utf8_;
    WipedBytes bytes_;
};

}  // namespace

// ---------------------------------------------------------------- tokens

int Pkcs11::Token::userPinState() const
{
    // Returns 4 when the PIN is unset or must be changed, 0 when locked, 1 on the final try, 2
    // when the count is low, else 3. The worst state is tested first because flags can be set
    // together: initialized with both count low and final try gives 1, and adding locked gives 0.
    if (!(flags & CKF_USER_PIN_INITIALIZED) || (flags & CKF_USER_PIN_TO_BE_CHANGED)) return 4;
    if (flags & CKF_USER_PIN_LOCKED) return 0;
    if (flags & CKF_USER_PIN_FINAL_TRY) return 1;
    if (flags & CKF_USER_PIN_COUNT_LOW) return 2;
    return 3;
}

int Pkcs11::Token::soPinState() const
{
    // Same scale as userPinState, but PKCS#11 has no "initialized" flag for the SO PIN, so 4 comes
    // from the to-be-changed flag alone and flags of 0 give 3.
    if (flags & CKF_SO_PIN_TO_BE_CHANGED) return 4;
    if (flags & CKF_SO_PIN_LOCKED) return 0;
    if (flags & CKF_SO_PIN_FINAL_TRY) return 1;
    if (flags & CKF_SO_PIN_COUNT_LOW) return 2;
    return 3;
}

QString Pkcs11::Token::pinAction() const
{
    // "usable" is the exact opposite of state 4 in userPinState, so the text offered and the
    // number of tries agree: 4 goes with setting a PIN, 0 with unblocking, 1 to 3 with changing.
    const bool usable = (flags & CKF_USER_PIN_INITIALIZED) && !(flags & CKF_USER_PIN_TO_BE_CHANGED);
    if (usable && !(flags & CKF_USER_PIN_LOCKED)) return QStringLiteral("Zmień PIN");
    if (usable) return QStringLiteral("Odblokuj PIN");
    return QStringLiteral("Nadaj PIN");
}

const QMap<CK_FLAGS, QString>& Pkcs11::slotFlagNames()
{
    static const QMap<CK_FLAGS, QString> names{
        {0x1, "present"}, {kWaitCan, "waitCan"}, {kNotReadByTheMonitor, "notReadByTheMonitor"}};
    return names;
}

const QMap<CK_FLAGS, QString>& Pkcs11::tokenFlagNames()
{
    static const QMap<CK_FLAGS, QString> names{
        {0x400, "initialized"},     {0x10000, "tries_low"},      {0x20000, "final_try"},
        {0x40000, "pin_locked"},    {0x80000, "to_be_changed"},  {0x100000, "so_tries_low"},
        {0x200000, "so_final_try"}, {0x400000, "so_pin_locked"}, {0x800000, "so_to_be_changed"}};
    return names;
}

// ---------------------------------------------------------------- life

Pkcs11::Pkcs11() = default;

Pkcs11::~Pkcs11()
{
    qDeleteAll(tokens);
    tokens.clear();
    // Finalizing comes before unloading because functions points into the library's own memory and
    // is invalid once the library is gone.
    if (functions) functions->C_Finalize(nullptr);
    if (lib) lib->unload();
}

// Logs the text and hands the code back, so a failing path can be written as a single return
// statement.
int Pkcs11::error(const QString& msg, int code)
{
    qDebug().noquote() << "Pkcs11 err: " + msg;
    return code;
}

QString Pkcs11::resultText(int code)
{
    static const QMap<int, QString> texts{{kWrongPuk, QStringLiteral("Błędny PUK!")},
                                          {kWrongPin, QStringLiteral("Błędny PIN!")},
                                          {kCancelled, QStringLiteral("Operacja anulowana!")},
                                          {kPinsDiffer, QStringLiteral("Niezgodne PINy!")},
                                          {kRejected, QStringLiteral("Operacja przerwana!")}};
    // A code without an entry gives an empty string.
    return texts.value(code);
}

int Pkcs11::error(Result code)
{
    return error(resultText(code), code);
}

QString Pkcs11::trimRight(const QString& text)
{
    int end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    return text.left(end);
}

int Pkcs11::init()
{
    app = App::instance();
    // Loading happens once per object. The flag is set only after the last check has passed, so a
    // failed attempt is repeated in full, with a new QLibrary, on the next call.
    if (loaded) return 0;
    qDebug() << "init()";
    // A path set in overridePath wins over the one the application supplies.
    libPath = overridePath.isEmpty() ? app->pkcs11Path(64) : overridePath;
    if (libPath.isEmpty()) return error("Nie odnaleziono biblioteki pkcs11", -1);
    qDebug().noquote() << "Loading: " + libPath;
    lib.reset(new QLibrary(libPath));
    if (!lib->load()) {
        // The loader's own message may already hold the phrase that is put in front below, so it
        // is cut out to avoid printing it twice; the path is added only if the message lacks it.
        QString text = lib->errorString().remove("Nie można załadować biblioteki");
        if (!text.contains(libPath)) text = libPath + " " + text;
        return error("#2 Nie można załadować biblioteki: " + text, -1);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib->resolve("C_GetFunctionList"));
    if (!getList) {
        lib->unload();
        return error("#3 Nie można załadować biblioteki: " + lib->errorString(), -1);
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (getList(&list) != CKR_OK || list == nullptr) {
        lib->unload();
        return error("#4 Nie można załadować biblioteki: " + lib->errorString(), -1);
    }
    // The vendor entry follows the 3.0 table only: a module with another table has
    // nothing to read at that offset.
    if (list->version.major != 3) {
        lib->unload();
        return error(QString("#4 Nie można załadować biblioteki: function list %1.%2, not 3.0")
                         .arg(list->version.major)
                         .arg(list->version.minor),
                     -1);
    }
    functions = reinterpret_cast<CK_FUNCTION_LIST_3_0_PTR>(list);
    // The vendor table is read as an extension of the 3.0 one, so this cast is valid only after
    // the version check above.
    setCan = reinterpret_cast<const CK_FUNCTION_LIST_3_0_VENDOR*>(functions)->C_SetCAN;
    loaded = true;
    return 0;
}

// Every entry that needs the module can call this first: it loads the library if necessary and
// returns 0 at once when already initialized. A failure is -1 from loading or the module's own
// code from C_Initialize, so callers test for non-zero.
int Pkcs11::initialize()
{
    if (initialized) return 0;
    const int rc = init();
    if (rc != 0) return rc;
    qDebug() << "C_initialize()";
    const CK_RV rv = functions->C_Initialize(nullptr);
    if (rv != CKR_OK) return static_cast<int>(rv);
    initialized = true;
    return 0;
}

void Pkcs11::finalize()
{
    if (!initialized) return;
    qDebug() << "C_finalize()";
    // Only the initialized state is dropped; the library stays loaded, so a later initialize goes
    // straight to C_Initialize.
    initialized = false;
    functions->C_Finalize(nullptr);
}

// ---------------------------------------------------------------- slots and tokens

bool Pkcs11::detectSlots()
{
    // The old list goes first, so after a failure slots_ is empty rather than stale.
    slots_.clear();
    qDebug() << "C_GetSLotList()";
    if (initialize() != 0) return false;
    CK_ULONG count = 0;
    // CK_FALSE asks for slots without a card too. The null buffer makes this call return just the
    // number of slots, which sizes the array for the second call.
    if (functions->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) {
        qDebug() << "Błąd podczas pobierania listy slotów.";
        return false;
    }
    qDebug() << "Found slots: " << count;
    std::vector<CK_SLOT_ID> ids(count);
    if (count > 0 && functions->C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK) {
        qDebug() << "Błąd podczas pobierania listy slotów.";
        return false;
    }
    // The second call may report fewer slots than the first; without this the surplus zero entries
    // would be taken for slot 0.
    ids.resize(count);
    for (CK_SLOT_ID id : ids) {
        Slot slot;
        slot.id = id;
        CK_SLOT_INFO info{};
        // A slot whose information cannot be read stays in the list with an empty description, and
        // findTokens cannot return a token with an empty reader name.
        if (functions->C_GetSlotInfo(id, &info) == CKR_OK) {
            slot.description = fixedText(info.slotDescription, sizeof info.slotDescription);
            slot.flags = info.flags;
        }
        qDebug().noquote() << slotText(slot, true, true);
        slots_ << slot;
    }
    return true;
}

// Rebuilds the token list from slots_ while keeping the Token objects that still match, since they
// hold open sessions. Tokens that no longer match are closed and deleted, so a Token pointer must
// not be kept across this call unless it is looked up again.
void Pkcs11::detectTokens()
{
    QList<Token*> fresh;
    for (const Slot& slot : slots_) {
        if (!isValidSlot(slot.id)) continue;
        // The filter is a substring test, so an empty readerFilter lets every reader through.
        if (slot.description.contains("Virtual hotplug slot") || !slot.description.contains(readerFilter)) continue;
        auto* token = new Token;
        token->reader = readerOf(slot.description);
        token->slotId = slot.id;
        token->slotFlags = slot.flags;
        CK_TOKEN_INFO info{};
        const CK_RV rv = functions->C_GetTokenInfo(slot.id, &info);
        if (rv == CKR_OK) token->flags = info.flags;
        // A missing or unrecognized card still yields a token, with an empty label and zero flags,
        // so that its reader can be found. Other errors drop the slot from the new list.
        if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_TOKEN_NOT_RECOGNIZED) {
            delete token;
            continue;
        }
        if (rv == CKR_OK) token->label = trimRight(QString::fromUtf8(reinterpret_cast<const char*>(info.label), 32));
        qDebug().noquote() << tokenText(*token, true, true);
        // The search matches labels by substring, so its first hit may carry a longer label than
        // the one just read; the comparison below accepts an exact match only.
        Token* known = findToken(token->reader, token->label, token->slotId, kNoSession, 0);
        // An empty label finds only empty labels; "" as a search text would match all.
        if (known && known->label != token->label) known = nullptr;
        // A known token takes over the new flags but keeps its address and session. The contains
        // test stops one object from being listed twice, which would later delete it twice.
        if (known && !fresh.contains(known)) {
            known->slotFlags = token->slotFlags;
            known->flags = token->flags;
            fresh << known;
            delete token;
        } else {
            fresh << token;
        }
    }
    for (Token* old : tokens) {
        if (fresh.contains(old)) continue;
        qDebug().noquote() << "remove token " + tokenText(*old, false, false);
        // The session handle is stored only in the token, so it has to be closed before the object
        // is deleted.
        sessionClose(old);
        delete old;
    }
    tokens = fresh;
}

// All criteria must hold together. "_noset" accepts any label, an empty label accepts only empty
// ones, and other text matches as a substring. kNoSlot, kNoSession and a mask of 0 each switch
// their test off; an empty reader name finds nothing.
QList<Pkcs11::Token*> Pkcs11::findTokens(const QString& reader, const QString& label, CK_SLOT_ID slotId, long session,
                                         CK_FLAGS slotFlagMask) const
{
    QList<Token*> found;
    const QString name = trimRight(reader);
    if (name.isEmpty()) return found;
    for (Token* t : tokens) {
        if (t->reader != name) continue;
        const bool labelOk = label == "_noset" || (label.isEmpty() ? t->label.isEmpty() : t->label.contains(label));
        if (!labelOk) continue;
        if (slotId != kNoSlot && slotId != t->slotId) continue;
        if (session != kNoSession && session != t->session) continue;
        // One common bit is enough: a mask of two flags accepts a slot that has either of them.
        if (slotFlagMask != 0 && !(slotFlagMask & t->slotFlags)) continue;
        found << t;
    }
    return found;
}

Pkcs11::Token* Pkcs11::findToken(const QString& reader, const QString& label, CK_SLOT_ID slotId, long session,
                                 CK_FLAGS slotFlagMask) const
{
    const QList<Token*> found = findTokens(reader, label, slotId, session, slotFlagMask);
    return found.isEmpty() ? nullptr : found.first();
}

// Rescans when the first search fails. Only the slots already in slots_ are asked again, so a slot
// added since the last detectSlots is not seen. When the first search succeeds no token is
// deleted, and pointers held by the caller stay valid.
Pkcs11::Token* Pkcs11::findTokenTwice(const QString& reader, const QString& label)
{
    Token* t = findToken(reader, label);
    if (t) return t;
    detectTokens();
    return findToken(reader, label);
}

// ---------------------------------------------------------------- sessions

int Pkcs11::sessionOpen(Token* token)
{
    // Callers check for an existing session first; opening over one would overwrite its handle and
    // leave it open in the module.
    if (initialize() != 0) return -1;
    if (!isValidSlot(token->slotId)) return error("Nieprawidłowy ID slotu.", -1);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    // The standard requires the serial flag, and read-write access is needed because C_SetPIN and
    // C_InitPIN are refused in a read-only session.
    if (functions->C_OpenSession(token->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle) !=
        CKR_OK)
        return error("Błąd podczas otwierania sesji.", -1);
    qDebug().noquote() << QString("session %1 opened for %2").arg(handle).arg(tokenText(*token, false, false));
    token->session = static_cast<long>(handle);
    return 0;
}

int Pkcs11::sessionClose(Token* token)
{
    if (token->session <= 0) {
        qDebug().noquote() << "sessionClose abort " + tokenText(*token, false, false);
        return 0;
    }
    qDebug().noquote() << "closing session " + tokenText(*token, false, false);
    if (functions->C_CloseSession(static_cast<CK_SESSION_HANDLE>(token->session)) == CKR_OK)
        qDebug() << "session closed";
    // The handle is forgotten even if the module reports an error, so that the next operation
    // opens a new session instead of using a doubtful one.
    token->session = kNoSession;
    return 0;
}

// Used after the module has declared the handle invalid, so there is nothing to close. If opening
// fails, the old handle stays in the token and the caller's retry reports the error.
void Pkcs11::sessionRestore(Token* token)
{
    qDebug() << "sessionRestore()";
    sessionOpen(token);
}

// ---------------------------------------------------------------- the CAN

QByteArray Pkcs11::canBlock(const QByteArray& can)
{
    // Builds what C_SetCAN takes: a length byte, the CAN, then its SHA-1 as 40 hex characters. The
    // length byte counts itself, so a CAN of 6 bytes gives 6 + 40 + 1 = 47, and the block is 47
    // bytes long.
    QByteArray digest = QCryptographicHash::hash(can, QCryptographicHash::Sha1).toHex();
    QByteArray block;
    // Reserving the full size up front keeps the appends from reallocating, which would leave
    // pieces of the CAN in freed memory.
    block.reserve(can.size() + 41 + 1);
    block.append(static_cast<char>((can.size() + 40 + 1) % 256));
    block.append(can);
    block.append(digest);
    wipeBytes(digest);
    return block;
}

QString Pkcs11::checkCan(const QString& reader, QByteArray& can)
{
    qDebug() << "checkCan()";
    // Holds a reference to the caller's array, so the CAN is overwritten there on every return,
    // including the early ones. The caller cannot use it again afterwards.
    struct Wipe {
        QByteArray& b;
        ~Wipe() { wipeBytes(b); }
    } wipeCan{can};
    if (initialize() != 0) return "-1";
    detectSlots();
    detectTokens();
    // A slot description is at most 64 bytes, so a longer name could not match; a trailing null
    // character would also defeat the exact comparison in findTokens.
    QString name = reader.left(64);
    if (name.endsWith(QChar(0))) name.chop(1);
    // Slots flagged as present or waiting for a CAN are preferred; only when none matches is any
    // token of the reader taken.
    Token* token = findToken(name, "_noset", kNoSlot, kNoSession, CKF_TOKEN_PRESENT | kWaitCan);
    if (!token) token = findToken(name, "_noset");
    if (!token) return "-1";
    if (!isValidSlot(token->slotId) || can.isEmpty()) return "-1";
    qDebug().noquote() << QString("C_SetCAN(%1)").arg(token->slotId);
    // The block's length byte counts it whole: a CAN of more than 214 bytes cannot be
    // written in it.
    if (can.size() + 41 > 255) return "-1";
    QByteArray block = canBlock(can);
    wipeBytes(can);
    // The block moves into a self-wiping buffer and the QByteArray is overwritten before the
    // module call, so one copy remains here during what may be a long card operation.
    WipedBytes bytes(block.constData(), block.size());
    wipeBytes(block);
    // C_SetCAN works on the slot, so no session is opened. The result is "SUCCESS" for
    // CKR_PACE_SUCCESS alone, otherwise the return value in decimal; "-1" means the module was not
    // asked.
    const CK_RV rv = setCan(token->slotId, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
    qDebug().noquote() << QString("C_SetCAN rv: %1").arg(rv);
    if (rv == CKR_PACE_SUCCESS) return "SUCCESS";
    return QString::number(static_cast<qulonglong>(rv));
}

// ---------------------------------------------------------------- log texts

QString Pkcs11::flagText(const QMap<CK_FLAGS, QString>& names, CK_FLAGS flags)
{
    // Names come out in ascending order of their bit, and bits without a name are dropped: token
    // flags 0x60400 give "initialized final_try pin_locked".
    QString text;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (flags & it.key()) text += it.value() + " ";
    return text.trimmed();
}

QString Pkcs11::slotText(const Slot& slot, bool withDescription, bool withFlags) const
{
    QString text = QString("Slot 0x%1").arg(slot.id, 0, 16);
    if (withDescription) text += ": " + trimRight(slot.description);
    if (withFlags) text += " " + flagText(slotFlagNames(), slot.flags);
    return text.trimmed();
}

QString Pkcs11::tokenText(const Token& token, bool withLabel, bool withFlags) const
{
    QString text = QString("Token 0x%1").arg(token.slotId, 0, 16);
    if (withLabel) text += ": " + trimRight(token.label);
    if (withFlags) text += " " + flagText(tokenFlagNames(), token.flags);
    return text.trimmed();
}

// ---------------------------------------------------------------- token operations

CK_FLAGS Pkcs11::tokenFlags(CK_SLOT_ID slotId)
{
    CK_TOKEN_INFO info{};
    // A failed query gives 0, which userPinState reads as 4 and soPinState as 3.
    return functions && functions->C_GetTokenInfo(slotId, &info) == CKR_OK ? info.flags : 0;
}

QMap<QString, QVariant> Pkcs11::tokenInfo(const QString& reader, const QString& label)
{
    Token* t = findToken(reader, label);
    if (!t) {
        qDebug().noquote() << "TokenInfo, token " + label + " not found";
        return {};
    }
    // The flags are read anew because the tries left may have changed since the last scan. The
    // refreshed value stays in the token, and unblockPIN later decides by it.
    t->flags = tokenFlags(t->slotId);
    QMap<QString, QVariant> info{
        {"triesSO", t->soPinState()}, {"tries", t->userPinState()}, {"status", t->pinAction()}};
    qDebug().noquote() << "Token:" << label << t->pinAction() << " tries:" << t->userPinState()
                       << " triesSO:" << t->soPinState();
    return info;
}

CK_RV Pkcs11::findObjectInit(Token* token)
{
    // An empty template matches every object visible in the session; selection by class and label
    // is left to the callers.
    const CK_RV rv = functions->C_FindObjectsInit(static_cast<CK_SESSION_HANDLE>(token->session), nullptr, 0);
    if (rv != CKR_OK) qDebug().noquote() << QString("C_FindObjectsInit error: %1").arg(rv, 0, 16);
    return rv;
}

// Starts an object search and hands its session back. PKCS#11 allows one active search per
// session, so each true result must be followed by tokenObjectsFinish; after false there is
// nothing to finish.
bool Pkcs11::tokenObjectsInit(const QString& reader, const QString& label, long& session)
{
    Token* t = findToken(reader, label);
    if (!t) {
        qDebug().noquote() << "Token: " + label + " not found";
        return false;
    }
    if (t->session <= 0 && sessionOpen(t) != 0) {
        qDebug() << "tokenObjects, openSession return empty tokens list";
        return false;
    }
    CK_RV rv = findObjectInit(t);
    // A stored handle can have died in the module, for example when the card was removed. A single
    // reopen and retry covers that case.
    if (rv == CKR_SESSION_HANDLE_INVALID) {
        sessionRestore(t);
        rv = findObjectInit(t);
    }
    if (rv != CKR_OK) {
        qDebug() << "tokenObjects error: C_FindObjectsInit failed, sessId:" << t->session;
        return false;
    }
    session = t->session;
    return true;
}

void Pkcs11::tokenObjectsFinish(long session)
{
    if (functions->C_FindObjectsFinal(static_cast<CK_SESSION_HANDLE>(session)) != CKR_OK) {
        qDebug() << "tokenObjects error: C_FindObjectsFinal failed, sessId:" << session;
        error("Błąd pobierania obiektów danych!", -1);
    }
}

CK_OBJECT_CLASS Pkcs11::objectClass(long session, CK_OBJECT_HANDLE object)
{
    CK_OBJECT_CLASS value = 0;
    CK_ATTRIBUTE attr{CKA_CLASS, &value, sizeof value};
    if (functions->C_GetAttributeValue(static_cast<CK_SESSION_HANDLE>(session), object, &attr, 1) != CKR_OK) {
        error("Błąd biblioteki PKCS11!", 0);
        // The callers compare the class with the ones they want, so an unreadable object is passed
        // over and the search continues.
        return kUnknownClass;
    }
    return value;
}

// One variable-length attribute: its length first, then its bytes into a buffer one
// byte longer; empty when either call fails or the length is beyond any card object.
static QByteArray readAttribute(CK_FUNCTION_LIST_3_0_PTR f, long session, CK_OBJECT_HANDLE object,
                                CK_ATTRIBUTE_TYPE type)
{
    // The limit is 1048576 bytes. It also catches the all-ones length PKCS#11 uses for an
    // unavailable attribute, which would otherwise overflow in the addition below.
    constexpr CK_ULONG kLongest = 1 << 20;
    CK_ATTRIBUTE attr{type, nullptr, 0};
    const auto s = static_cast<CK_SESSION_HANDLE>(session);
    if (f->C_GetAttributeValue(s, object, &attr, 1) != CKR_OK || attr.ulValueLen > kLongest) return {};
    const CK_ULONG room = attr.ulValueLen + 1;
    QByteArray value(static_cast<int>(room), '\0');
    attr.pValue = value.data();
    attr.ulValueLen = room;
    if (f->C_GetAttributeValue(s, object, &attr, 1) != CKR_OK || attr.ulValueLen > room) return {};
    // The second call reports the real length, which removes the spare byte: for 100 bytes the
    // buffer has 101 and is cut back to 100.
    value.truncate(static_cast<int>(attr.ulValueLen));
    return value;
}

QByteArray Pkcs11::objectValue(long session, CK_OBJECT_HANDLE object)
{
    return readAttribute(functions, session, object, CKA_VALUE);
}

CK_ULONG Pkcs11::profileId(long session)
{
    CK_ULONG value = 33;
    CK_ATTRIBUTE attr{CKA_PROFILE_ID, &value, sizeof value};
    // Works on object handle 1 directly, without a search. The length is compared too, so a value
    // of another width is not taken for an id; failure gives 0.
    if (!functions || functions->C_GetAttributeValue(static_cast<CK_SESSION_HANDLE>(session), 1, &attr, 1) != CKR_OK ||
        attr.ulValueLen != sizeof value) {
        error("Błąd biblioteki PKCS11!", 0);
        return 0;
    }
    return value;
}

QString Pkcs11::objectLabel(long session, CK_OBJECT_HANDLE object)
{
    return trimRight(QString::fromUtf8(readAttribute(functions, session, object, CKA_LABEL)));
}

QList<Pkcs11::DataObject> Pkcs11::tokenObjects(const QString& reader, const QString& label, long wantedClass,
                                               const QStringList& labels)
{
    QList<DataObject> list;
    long session = kNoSession;
    if (!tokenObjectsInit(reader, label, session)) return list;
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        if (functions->C_FindObjects(static_cast<CK_SESSION_HANDLE>(session), &object, 1, &count) != CKR_OK) {
            qDebug() << "tokenObjects, no more objects";
            break;  // the search is still ended below
        }
        if (count == 0) break;
        const CK_OBJECT_CLASS cls = objectClass(session, object);
        // Only data objects and certificates are read; keys and other classes are skipped before
        // their label or value is requested.
        if (cls != CKO_DATA && cls != CKO_CERTIFICATE) continue;
        // -1 stands for both classes, so it is tested before the cast turns it into a large
        // unsigned number.
        if (wantedClass != -1 && static_cast<CK_OBJECT_CLASS>(wantedClass) != cls) continue;
        const QString objLabel = objectLabel(session, object);
        // An object without a label is skipped even when no labels were asked for; an empty list
        // of labels accepts every other object.
        if (objLabel.isEmpty() || !(labels.isEmpty() || labels.contains(objLabel))) continue;
        if (label == "Qualified")
            qDebug() << "Read qualified cert";
        else
            qDebug().noquote() << "read " + objLabel;
        const QByteArray value = objectValue(session, object);
        if (!value.isEmpty()) list << DataObject{objLabel, value};
        // Once as many objects are collected as labels were requested, the search stops, which
        // spares slow reads from the card.
        if (!labels.isEmpty() && list.size() >= labels.size()) break;
    }
    tokenObjectsFinish(session);
    return list;
}

int Pkcs11::certsCount(const QString& reader, const QString& label)
{
    long session = kNoSession;
    if (!tokenObjectsInit(reader, label, session)) return 0;
    int count = 0;
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (functions->C_FindObjects(static_cast<CK_SESSION_HANDLE>(session), &object, 1, &found) != CKR_OK ||
            found == 0)
            break;
        // Counts by class alone, so the number can exceed the size of the list from
        // certificates(), which leaves out objects with an empty label or value.
        if (objectClass(session, object) == CKO_CERTIFICATE) ++count;
    }
    tokenObjectsFinish(session);
    qDebug() << "Certs in" << label << count;
    return count;
}

QList<QByteArray> Pkcs11::certificates(const QString& reader, const QString& label)
{
    QList<QByteArray> list;
    for (const DataObject& o : tokenObjects(reader, label, CKO_CERTIFICATE, {})) list << o.value;
    return list;
}

QMap<QString, QByteArray> Pkcs11::dataObjects(const QString& reader, const QString& label, const QStringList& labels)
{
    QMap<QString, QByteArray> map;
    // If two objects carry the same label, the later one replaces the earlier in the map.
    for (const DataObject& o : tokenObjects(reader, label, CKO_DATA, labels)) map.insert(o.label, o.value);
    return map;
}

// ---------------------------------------------------------------- PINs

int Pkcs11::login(const QString& reader, const QString& label, const QString& pin, int userType)
{
    if (initialize() != 0) return -1;
    Token* t = findTokenTwice(reader, label);
    if (!t) return error("login: Brak karty!", kNoToken);
    // An open session is reused, and the login then applies to it until C_Logout; changePIN and
    // unblockPIN build on this.
    if (t->session <= 0 && sessionOpen(t) != 0) return error("Błąd podczas otwierania sesji!", -1);
    Secret secret(pin);
    const CK_RV rv = functions->C_Login(static_cast<CK_SESSION_HANDLE>(t->session), static_cast<CK_USER_TYPE>(userType),
                                        secret.data(), secret.size());
    switch (rv) {
        case CKR_OK: return kOk;
        case CKR_ARGUMENTS_BAD: return error(kPinsDiffer);
        case CKR_FUNCTION_CANCELED: return error(kCancelled);
        // The module reports a wrong PIN and a wrong PUK alike, so the user type decides which
        // code is returned. Results not listed here, such as a locked PIN, end as -1.
        case CKR_PIN_INCORRECT:
            if (userType == CKU_SO) return error(kWrongPuk);
            if (userType == CKU_USER) return error(kWrongPin);
            break;
        default: break;
    }
    return error(QString("Błąd podczas logowania !%1").arg(userType), -1);
}

int Pkcs11::changePIN(const QString& reader, const QString& label, const QString& oldPin, const QString& newPin)
{
    if (initialize() != 0) return -1;
    Token* t = findTokenTwice(reader, label);
    if (!t) return error("changePIN: Brak karty!", kNoToken);
    if (t->session <= 0 && sessionOpen(t) != 0) return error("Błąd podczas otwierania sesji!", -1);
    // The handle can be copied before login because the session is already open and the token was
    // just found, so login neither opens another nor rescans.
    const auto session = static_cast<CK_SESSION_HANDLE>(t->session);
    const int logged = login(reader, label, oldPin, CKU_USER);
    if (logged != kOk) {
        functions->C_Logout(session);
        return logged;
    }
    Secret oldSecret(oldPin), newSecret(newPin);
    const CK_RV rv =
        functions->C_SetPIN(session, oldSecret.data(), oldSecret.size(), newSecret.data(), newSecret.size());
    // Logging out comes before rv is examined, so the session does not stay logged in when the
    // change failed. If only the logout fails, the result is -1 although the PIN has been changed.
    const CK_RV out = functions->C_Logout(session);
    if (rv == CKR_OK) return out == CKR_OK ? kOk : error("Błąd podczas wylogowywania się po zmianie pin-u!", -1);
    if (rv == CKR_ARGUMENTS_BAD) return error(kPinsDiffer);
    if (rv == CKR_FUNCTION_CANCELED) return error(kCancelled);
    return error("Błędna zmiana pinu!", -1);
}

int Pkcs11::unblockPIN(const QString& reader, const QString& label, const QString& puk, const QString& newPin)
{
    if (initialize() != 0) return -1;
    Token* t = findTokenTwice(reader, label);
    if (!t) return error("unblockPIN: Brak karty!", kNoToken);
    // Flags as of the last scan or tokenInfo choose the path. Initialized and not locked is
    // refused with -1, unless the PIN must be changed, in which case C_SetPIN takes the PUK as the
    // old PIN. A locked or uninitialized PIN goes through an SO login and C_InitPIN.
    const bool initializedPin = t->flags & CKF_USER_PIN_INITIALIZED;
    const bool locked = t->flags & CKF_USER_PIN_LOCKED;
    const bool toChange = t->flags & CKF_USER_PIN_TO_BE_CHANGED;
    CK_RV rv = CKR_OK;
    if (initializedPin && !locked) {
        if (!toChange) return error("Nie wspierany mechanizm odblokowania kodu PIN!", -1);
        // The change of a to-be-changed PIN needs a session like any other.
        if (t->session <= 0 && sessionOpen(t) != 0) return error("Błąd podczas otwierania sesji!", -1);
        Secret pukSecret(puk), newSecret(newPin);
        rv = functions->C_SetPIN(static_cast<CK_SESSION_HANDLE>(t->session), pukSecret.data(), pukSecret.size(),
                                 newSecret.data(), newSecret.size());
    } else {
        const int logged = login(reader, label, puk, CKU_SO);
        // The code from login is passed on, so a wrong PUK still reaches the caller as kWrongPuk.
        if (logged != kOk) return error("Błąd podczas logowania pinem SO!", logged);
        Secret newSecret(newPin);
        rv = functions->C_InitPIN(static_cast<CK_SESSION_HANDLE>(t->session), newSecret.data(), newSecret.size());
    }
    // Read only now because either branch may have opened the session.
    const auto session = static_cast<CK_SESSION_HANDLE>(t->session);
    if (rv != CKR_OK) {
        if (!toChange) functions->C_Logout(session);
        if (rv == CKR_FUNCTION_REJECTED) return error(kRejected);
        if (rv == CKR_FUNCTION_CANCELED) return error(kCancelled);
        if (rv == CKR_ARGUMENTS_BAD) return error(kPinsDiffer);
        return error("Błąd podczas odblokowywaniu pin-u!", -1);
    }
    // This path called C_SetPIN without a login, so there is nothing to log out of.
    if (toChange && initializedPin && !locked) return kOk;
    if (functions->C_Logout(session) != CKR_OK) return error("Błąd podczas wylogowywania się po zmianie pin-u!", -1);
    return kOk;
}

// ---------------------------------------------------------------- readers

int Pkcs11::isCardWithFlag(const QString& reader, CK_FLAGS flag)
{
    if (initialize() != 0) return -1;
    Token* t = findTokenTwice(reader, "_noset");
    if (!t) return error("isCardWithFlag1: Brak karty!", kNoToken);
    // Slot 0 is a slot like any other.
    if (!isValidSlot(t->slotId)) return error("isCardWithFlag2: Brak karty!", kNoToken);
    CK_SLOT_INFO info{};
    if (functions->C_GetSlotInfo(t->slotId, &info) != CKR_OK) return error("Błąd podczas otwierania sesji.", -1);
    return (flag & t->slotFlags) ? 1 : 0;
}

int Pkcs11::isPinPad(const QString& reader)
{
    Token* t = findToken(reader, "_noset");
    if (!t || !isValidSlot(t->slotId)) return error("isPinPad1: Brak karty!", kNoToken);
    CK_SLOT_INFO info{};
    // Asks the module for current slot flags instead of using those stored in the token. No
    // initialize is needed, since a token can exist only after a scan.
    if (functions->C_GetSlotInfo(t->slotId, &info) != CKR_OK) return error("isPinPad2: Brak karty!", -1);
    return (info.flags & kPinPad) ? 1 : 0;
}

int Pkcs11::typeOfChip(const QString& reader) const
{
    // The first slot whose description contains the name decides, using flags from the last
    // detectSlots; 0 is returned when none matches.
    for (const Slot& slot : slots_)
        if (slot.description.contains(reader)) return Reader::cardChipType(slot.flags);
    qDebug() << "Can not recognize chip type";
    return 0;
}

bool Pkcs11::selectReader(const QString& reader)
{
    qDebug().noquote() << "select reader: " + reader;
    readerFilter = reader;
    // The rescan applies the new filter, so tokens of readers that do not match it are removed and
    // their sessions closed.
    detectTokens();
    for (const Token* t : tokens) {
        if (t->reader == reader && (t->flags & CKF_TOKEN_INITIALIZED) && !(t->flags & kWaitCan) &&
            !t->label.contains('(')) {
            qDebug() << "select reader success";
            return true;
        }
    }
    // A token with "(" in its label is accepted here as a second choice, whatever its flags.
    if (Token* t = findToken(reader, "(")) {
        Q_UNUSED(t);
        qDebug() << "select reader success";
        return true;
    }
    qDebug() << "select reader failed";
    // After a failure the filter is a text ordinary reader names do not contain, so later scans
    // drop their tokens until a reader is selected again.
    readerFilter = "null";
    return false;
}

bool Pkcs11::readers(QStringList& out, CK_FLAGS withFlags, CK_FLAGS withoutFlags)
{
    out.clear();
    if (initialize() != 0) {
        qDebug() << "initialize failed !";
        return false;
    }
    detectSlots();
    for (const Slot& slot : slots_) {
        const QString name = readerOf(slot.description);
        if (withoutFlags == 0 || (slot.flags & withoutFlags)) continue;
        if (withFlags != 0 && !(slot.flags & withFlags)) continue;
        if (!out.contains(name)) out << name;
    }
    if (withFlags != 0 && out.isEmpty())
        qDebug().noquote() << "no slots with flag: " + slotFlagNames().value(withFlags);
    return true;
}
