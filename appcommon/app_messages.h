#pragma once
// The messages among the manager, the tray monitor and the CAN application: channel
// names, every key and value word, the readers status text, propagation results and
// the receiving rules every handler follows. Handlers name keys through these
// constants only, so a misspelt key is a compile error and not a silent drop.
//
// Receiving rules (the same in the three applications):
//  1. a message is taken only when its "to" is the own channel exactly (a reply
//     address "kelvanor_x/req7" or a sub-address is not the channel): accepts();
//  2. data keys are visited in ascending byte order (IpcMsg::keys()); a companion
//     key visited on its own is skipped silently (isCompanion()), any other key the
//     handler does not know is logged "unknown ipc " + key by the monitor and the CAN
//     application (unknownKeyLog()) and ignored silently by the manager;
//  3. the monitor builds at most one answer per message and sends it only when it
//     holds a data key and the message does not carry "reply" = "0" (shouldAnswer());
//  4. a message is acted on only when it comes from a program of the suite: its
//     sender owns the bus name of the suite channel its "from" names (fromSuite()).
//     Any other process on the session bus can post to a channel, and "close",
//     "setSaveCan" or a forged "propagationFin" must not be its to give.
//
// Values are texts: a flag is "1" (anything else is not set: isFlag()); the words
// "true"/"false" are compared with "true" (isTrue()); a reader name travels as its
// UTF-8 bytes exactly as PC/SC reports it.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class IpcMsg;

namespace appmsg {

// ---- Channels
inline constexpr char kChannelManager[] = "kelvanor_manager";
inline constexpr char kChannelMonitor[] = "kelvanor_monitor";
inline constexpr char kChannelCan[] = "kelvanor_can";
inline constexpr char kChannelCanChecker[] = "kelvanor_can/canchecker";  // the propagator's sub-address
inline constexpr char kCanCheckerSub[] = "canchecker";
inline constexpr char kChannelCtk[] = "kelvanor_ctk";
inline constexpr char kChannelCache[] = "kelvanor_cache";  // the monitor's card-state store
inline constexpr char kChannelCore[] = "kelvanor_core";    // every card-library cache client

// ---- Value words
inline constexpr char kOne[] = "1";
inline constexpr char kZero[] = "0";
inline constexpr char kTrue[] = "true";
inline constexpr char kFalse[] = "false";
inline constexpr char kCanClosedStatus[] = "canClosed";  // value of "canAppStatus"
// Command line of the CAN application when the monitor starts it.
inline constexpr char kArgMode[] = "-m";
inline constexpr char kArgRequestFromMonitor[] = "requestFromMonitor";

// ---- Keys received by the monitor (channel kelvanor_monitor)
inline constexpr char kGetReadersWithPace[] = "getReadersWithPace";
inline constexpr char kDiagnoseReaders[] = "diagnoseReaders";  // also the manager's answer key
inline constexpr char kGetCurrReader[] = "getCurrReader";
inline constexpr char kPropagationStarted[] = "propagationStarted";
inline constexpr char kMsgWaitingForCtk[] = "msgWaitingFotCtk";  // the wire spelling
inline constexpr char kMsgCtkWorking[] = "msgCtkWorking";
inline constexpr char kExistCanVerified[] = "existCanVerified";
inline constexpr char kExistCanVerifiedRes[] = "existCanVerifiedRes";
inline constexpr char kSetCanToVerify[] = "setCanToVerify";
inline constexpr char kSetCanToVerifyRes[] = "setCanToVerifyRes";
// No application of the suite sends it; the monitor refuses it from the bus (only the
// card library, inside its sealed cache session, reports a verified CAN).
inline constexpr char kSetCanVerified[] = "setCanVerified";
inline constexpr char kSetCanVerifiedRes[] = "setCanVerifiedRes";
inline constexpr char kCardType[] = "cardType";
inline constexpr char kCardPrefix[] = "cardPrefix";
inline constexpr char kPropagationFin[] = "propagationFin";  // also received by the CAN application
inline constexpr char kSetCardIsRead[] = "setCardIsRead";
inline constexpr char kCanClosed[] = "canClosed";
inline constexpr char kCanClosedPaceInprogress[] = "canClosedPaceInprogress";
inline constexpr char kUpdateApp[] = "updateApp";
inline constexpr char kSetLanguage[] = "setLanguage";  // monitor, CAN application, token extension
inline constexpr char kMonitorStillWorking[] = "monitorStillWorking";
inline constexpr char kRid[] = "rid";  // companion: the reader

// ---- Keys received by the manager (channel kelvanor_manager)
inline constexpr char kReaders[] = "readers";
inline constexpr char kCanAppStatus[] = "canAppStatus";
inline constexpr char kIsr[] = "isr";  // "1" when at least one reader exists
inline constexpr char kShowInfoCardNotActivated[] = "showInfoCardNotActivated";
inline constexpr char kWindowFocus[] = "windowFocus";
inline constexpr char kSettings[] = "settings";
inline constexpr char kHelp[] = "help";
inline constexpr char kSetSaveCan[] = "setSaveCan";
inline constexpr char kCheckForUpdate[] = "checkForUpdate";
inline constexpr char kClose[] = "close";

// ---- Keys received by the CAN application (channel kelvanor_can)
inline constexpr char kCurrReader[] = "currReader";
inline constexpr char kCanRequired[] = "canRequired";
inline constexpr char kCertLoad[] = "certLoad";
inline constexpr char kCtkActive[] = "ctkActive";
inline constexpr char kSetTheme[] = "setTheme";
inline constexpr char kStartPropagation[] = "startPropagation";
inline constexpr char kStartPropagationRes[] = "startPropagationRes";
inline constexpr char kCanProgress[] = "canProgress";

// ---- Keys sent to the token extension (channel kelvanor_ctk)
inline constexpr char kCardRemoved[] = "cardRemoved";
inline constexpr char kGetVersion[] = "getVersion";
inline constexpr char kCheckCan[] = "checkCan";
inline constexpr char kCanResult[] = "canResult";

// ---- Request time-outs (ms)
inline constexpr int kRequestTimeoutMs = 30000;  // existCanVerified, setCanToVerify, startPropagation

// ---- Readers status (value of "readers", argument of the manager's "-r")
inline constexpr char kNoReader[] = "NO_READER";
inline constexpr char kNoCard[] = "NO_CARD";
inline constexpr char kNoSupportedCard[] = "NO_SUPPORTED_CARD";
inline constexpr char kNoCardWithSecureConnection[] = "NO_CARD_WITH_SECURE_CONNECTION";
inline constexpr char kReadersSeparator[] = "||";

// One reader of the status list: the card name of its profile and the reader name.
struct ReadCard {
    QString cardName;
    QString reader;
    bool operator==(const ReadCard& o) const { return cardName == o.cardName && reader == o.reader; }
};
// "%1:%2||" for every card, in the given (watcher) order; empty for an empty list.
QByteArray readersListText(const QList<ReadCard>& cards);
// One of the four status codes.
bool isReadersStatusCode(const QByteArray& text);
// The manager's reading: a status code gives no cards; otherwise the text is split at
// "||" and each non-empty part at its first ":" (a reader name may hold colons, a card
// name does not). A part without ":" is skipped.
QList<ReadCard> parseReadersList(const QByteArray& text);

// ---- Propagation results
inline constexpr char kSuccessPrefix[] = "SUCCESS_";
inline constexpr char kSuccessWord[] = "SUCCESS";  // "propagationFin" results beginning so mark the card read
inline constexpr char kErrBusy[] = "ERR_BUSY";
inline constexpr char kErrTimeout[] = "ERR_TIMEOUT";
inline constexpr char kErrConnected[] = "ERR_CONNECTED";
inline constexpr char kErrCtkNotResponding[] = "ERR_CTK_NOT_RESPONDING";
inline constexpr char kErrTimeoutTransmit[] = "ERR_TIMEOUT_TRANSMIT";
inline constexpr char kErrWrongCardType[] = "ERR_WRONG_CARD_TYPE";

// "SUCCESS_" + count.
QByteArray successResult(int certificates);
// The result begins with "SUCCESS".
bool isSuccess(const QByteArray& result);
// The count of a "SUCCESS_<n>" result; -1 for any other text (no digits, sign, junk).
int successCount(const QByteArray& result);
// One of the ERR_ words.
bool isErrorWord(const QByteArray& result);

// ---- Receiving rules
enum class Receiver { Manager, Monitor, Can };

QByteArray channelOf(Receiver r);
// Rule 1: "to" equals the own channel exactly.
bool accepts(const IpcMsg& m, const QByteArray& ownChannel);
inline bool accepts(const IpcMsg& m, Receiver r)
{
    return accepts(m, channelOf(r));
}
// Rule 4: the sender owns the bus name of the manager, monitor, CAN application or
// token host channel its "from" (or a sub-address of it) names.
bool fromSuite(const IpcMsg& m);
// The log of the messages dropped by rule 4. Their text is the outside world's: a line
// names a bounded form of the "from" (IpcMsg::logValue), and a flood writes few lines:
// the first kDroppedInFull in full, then one line with the count at every
// kDroppedPerLine-th. Kept for the receiver's life.
class DroppedLog {
public:
    static constexpr quint64 kDroppedInFull = 10;
    static constexpr quint64 kDroppedPerLine = 1000;
    // The line to log for one more dropped message; empty when none is due.
    QString take(const IpcMsg& m);
    quint64 count() const { return count_; }

private:
    quint64 count_ = 0;
};
// Rule 2: companion keys the receiver skips silently when visited on their own.
bool isCompanion(Receiver r, const QByteArray& key);
// Rule 2: whether an unknown key is logged (monitor and CAN application) or ignored.
bool logsUnknownKeys(Receiver r);
QString unknownKeyLog(const QByteArray& key);  // "unknown ipc " + key
// Rule 3: the monitor sends answer for request.
bool shouldAnswer(const IpcMsg& request, const IpcMsg& answer);

// Keys whose value is a CAN ("setCanToVerify", "setCanVerified", "checkCan"): they
// travel only inside a sealed session; a receiver refuses them in a plain message.
bool carriesCan(const QByteArray& key);
// Whether m may carry its key: false for a CAN-bearing key in a plain message.
bool sealedEnoughFor(const IpcMsg& m, const QByteArray& key);

// Value forms.
inline bool isFlag(const QByteArray& v)
{
    return v == kOne;
}
inline bool isTrue(const QByteArray& v)
{
    return v == kTrue;
}
inline QByteArray flag(bool on)
{
    return on ? QByteArray(kOne) : QByteArray(kZero);
}
inline QByteArray word(bool on)
{
    return on ? QByteArray(kTrue) : QByteArray(kFalse);
}
// "setCardIsRead": "1" or any other non-zero number sets the mark, "0" removes it;
// false for a text that is no number (then nothing is done) with *on untouched.
bool cardIsReadValue(const QByteArray& v, bool* on);

// A reader name as it travels (UTF-8 bytes) and back (up to a zero byte).
QByteArray readerValue(const QString& reader);
QString readerOf(const QByteArray& value);

}  // namespace appmsg
