#pragma once
// Pkcs11: the CAN application's client of the suite's own PKCS#11 module. It loads
// the module at run time (QLibrary on App::pkcs11Path: the installed module, or the
// one a build tree made), calls it only through the 3.0 function table that
// C_GetFunctionList hands out, keeps snapshots of the module's slots and tokens,
// opens sessions, and verifies a card's CAN through the vendor entry C_SetCAN that
// follows the 92 standard entries (byte offset 744 of the table).
//
// The CAN block handed to C_SetCAN is [length byte][CAN][SHA-1 of the CAN as 40
// lower-case hex digits]; the CAN and the block live in SecureVector and are wiped
// after the call. PINs and CANs go to the module as their UTF-8 bytes, with the byte
// length.
//
// Results of the int operations: 0 success, -1 failure, and the codes of Result.
// Every failure goes to the log ("Pkcs11 err: ..."); nothing is shown, nothing throws.
//
// Threads: one thread at a time (the propagator's worker makes a client for one
// checkCan and destroys it); the module serialises its callers itself.
// Lifetime: the destructor finalises the module (ending every session) and unloads it.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

#include "cryptoki.h"

class App;
class QLibrary;

class Pkcs11 {
public:
    enum Result {
        kOk = 0,
        kFailed = -1,
        kNoToken = -3,
        kWrongPuk = -4,
        kWrongPin = -6,
        kCancelled = -8,
        kPinsDiffer = -9,
        kRejected = -11,
    };
    // A slot id no token lives on (all ones) and a session that is not open.
    static constexpr CK_SLOT_ID kNoSlot = ~CK_SLOT_ID(0);
    static constexpr long kNoSession = -1;
    // The class of an object whose CKA_CLASS could not be read.
    static constexpr CK_OBJECT_CLASS kUnknownClass = CK_UNAVAILABLE_INFORMATION;
    // Vendor slot flags.
    static constexpr CK_FLAGS kWaitCan = 0x80;
    static constexpr CK_FLAGS kNotReadByTheMonitor = 0x100;
    static constexpr CK_FLAGS kPinPad = 0x200;

    struct Slot {
        QString description;
        CK_SLOT_ID id = kNoSlot;
        CK_FLAGS flags = 0;
    };
    struct Token {
        QString reader;
        QString label;
        CK_SLOT_ID slotId = kNoSlot;
        long session = kNoSession;
        CK_FLAGS slotFlags = 0;
        CK_FLAGS flags = 0;
        // PIN states 0 locked, 1 final try, 2 count low, 3 none of these, 4 not
        // initialised or to be changed.
        int userPinState() const;
        int soPinState() const;
        QString pinAction() const;
        bool isInitialized() const { return flags & CKF_TOKEN_INITIALIZED; }
    };
    struct DataObject {
        QString label;
        QByteArray value;
    };

    static const QMap<CK_FLAGS, QString>& slotFlagNames();
    static const QMap<CK_FLAGS, QString>& tokenFlagNames();

    Pkcs11();
    ~Pkcs11();
    Pkcs11(const Pkcs11&) = delete;
    Pkcs11& operator=(const Pkcs11&) = delete;

    // A module file other than App::pkcs11Path (before the first init).
    void setLibraryPath(const QString& path) { overridePath = path; }
    QString libraryPath() const { return libPath; }

    int init();
    int error(const QString& msg, int code);
    // A result code of Result logged with its own text ("Błędny PIN!" and the rest).
    int error(Result code);
    // The text of a result code; empty for kOk and for codes whose text is the
    // operation's own (kFailed, kNoToken).
    static QString resultText(int code);
    int initialize();
    void finalize();
    bool detectSlots();
    void detectTokens();
    QList<Token*> findTokens(const QString& reader, const QString& label, CK_SLOT_ID slotId = kNoSlot,
                             long session = kNoSession, CK_FLAGS slotFlagMask = 0) const;
    Token* findToken(const QString& reader, const QString& label, CK_SLOT_ID slotId = kNoSlot,
                     long session = kNoSession, CK_FLAGS slotFlagMask = 0) const;
    int sessionOpen(Token* token);
    int sessionClose(Token* token);
    void sessionRestore(Token* token);

    // Opens PACE with can on the card of reader: "SUCCESS", the CK_RV of C_SetCAN in
    // decimal, or "-1" for every failure before the call. can is wiped.
    QString checkCan(const QString& reader, QByteArray& can);

    QString slotText(const Slot& slot, bool withDescription, bool withFlags) const;
    QString tokenText(const Token& token, bool withLabel, bool withFlags) const;
    static QString trimRight(const QString& text);
    // The CAN block of C_SetCAN for can (wiped by the caller with the block).
    static QByteArray canBlock(const QByteArray& can);

    // Token, object and PIN operations.
    QMap<QString, QVariant> tokenInfo(const QString& reader, const QString& label);
    int certsCount(const QString& reader, const QString& label);
    QList<DataObject> tokenObjects(const QString& reader, const QString& label, long wantedClass,
                                   const QStringList& labels);
    QList<QByteArray> certificates(const QString& reader, const QString& label);
    QMap<QString, QByteArray> dataObjects(const QString& reader, const QString& label, const QStringList& labels);
    bool tokenObjectsInit(const QString& reader, const QString& label, long& session);
    CK_RV findObjectInit(Token* token);
    void tokenObjectsFinish(long session);
    CK_OBJECT_CLASS objectClass(long session, CK_OBJECT_HANDLE object);
    QString objectLabel(long session, CK_OBJECT_HANDLE object);
    QByteArray objectValue(long session, CK_OBJECT_HANDLE object);
    // CKA_PROFILE_ID of the object with handle 1; 0 when it cannot be read.
    CK_ULONG profileId(long session);
    CK_FLAGS tokenFlags(CK_SLOT_ID slotId);
    int login(const QString& reader, const QString& label, const QString& pin, int userType);
    int changePIN(const QString& reader, const QString& label, const QString& oldPin, const QString& newPin);
    int unblockPIN(const QString& reader, const QString& label, const QString& puk, const QString& newPin);
    int isCardWithFlag(const QString& reader, CK_FLAGS flag);
    int isCardPresent(const QString& reader) { return isCardWithFlag(reader, CKF_TOKEN_PRESENT); }
    int isCardWaitingForCan(const QString& reader) { return isCardWithFlag(reader, kWaitCan); }
    int isPinPad(const QString& reader);
    // The chip type of the card profile whose model bits the first slot of the reader
    // (by description, from the last slot list) carries; 0 for no such slot or model.
    int typeOfChip(const QString& reader) const;
    bool selectReader(const QString& reader);
    bool readers(QStringList& out, CK_FLAGS withFlags, CK_FLAGS withoutFlags);

    const QList<Slot>& slotList() const { return slots_; }
    const QList<Token*>& tokenList() const { return tokens; }

private:
    Token* findTokenTwice(const QString& reader, const QString& label);
    static QString flagText(const QMap<CK_FLAGS, QString>& names, CK_FLAGS flags);

    std::unique_ptr<QLibrary> lib;
    QList<Token*> tokens;
    QList<Slot> slots_;
    QString libPath;
    QString overridePath;
    CK_FUNCTION_LIST_3_0_PTR functions = nullptr;
    CK_C_SetCAN setCan = nullptr;
    bool loaded = false;
    bool initialized = false;
    QString readerFilter;
    App* app = nullptr;
};
