#pragma once
// The messages of the monitor's channel that read or change the card-state store,
// for the tray window's handler, which visits each message's data keys in order and
// hands every key to handle():
//   "existCanVerified" = reader           -> "existCanVerifiedRes" = "1" / "0"
//   "setCanToVerify" = CAN, "rid" = reader -> "setCanToVerifyRes" = "1", "cardType",
//                                            "cardPrefix"; the CAN kept as the CAN to verify
//   "setCardIsRead" = "1" / "0", "rid"     -> marks the reader's card read, or not
//   "canClosedPaceInprogress", "rid"       -> every entry of the reader goes
//   "setCanVerified"                       -> refused: no application sends it, and a
//                                            verified CAN comes only from the card library
//                                            (inside its sealed cache session)
// A CAN travels only inside a sealed session: "setCanToVerify" in a plain message is
// refused, and so is a value that is not six decimal digits.
#include <QByteArray>
#include <QPair>
#include <QString>

#include <functional>

#include "ipc_msg.h"
#include "store.h"

class StoreMessages {
public:
    // The card name and prefix of the profile of the card in a reader; empty texts
    // when the reader or its profile is not known.
    using ProfileOf = std::function<QPair<QString, QString>(const QString& reader)>;

    StoreMessages(Store& store, ProfileOf profileOf) : store_(store), profileOf_(std::move(profileOf)) {}

    // Acts on data key `key` of m and adds what it answers to `answer`; false when the
    // key is none of these (the handler goes on with its own keys).
    bool handle(const IpcMsg& m, const QByteArray& key, IpcMsg& answer);

    static bool isCan(const QByteArray& value);

private:
    Store& store_;
    ProfileOf profileOf_;
};
