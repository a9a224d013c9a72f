#pragma once
// IpcMsg: the one value type of the applications' messaging: requests, answers,
// notices, key-agreement steps and sealed envelopes.
//
// Fields are an ordered map from key to value (keys ordered byte-wise, a prefix
// first). "from", "to" and "reply" are the addressing keys; every other key is a
// data key. Values may be booleans, integers, strings or bytes; every reader sees
// them as bytes through value() (true "1", false "0", an integer its decimal text).
//
// Besides the fields a message carries what the endpoint knows about it and never
// sends as a field: the sealed session it belongs to (encryptionId and the request
// number inside that session) and who posted it (the sender's bus connection and
// whether that connection owns the channel named in "from").
//
// Addresses: channel ["/" sub-address] ["/req" request id], e.g.
// "kelvanor_can/canchecker/req16"; the channel is the text before the first "/".
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <utility>

class IpcMsg {
public:
    IpcMsg() = default;
    IpcMsg(std::initializer_list<std::pair<QByteArray, QVariant>> pairs);
    // Reads the tag text form.
    explicit IpcMsg(const QByteArray& tagText);

    QByteArray value(const QByteArray& key) const;
    void insert(const QByteArray& key, const QVariant& value) { fields.insert(key, value); }
    void remove(const QByteArray& key) { fields.remove(key); }
    bool contains(const QByteArray& key) const { return fields.contains(key); }
    void clear() { fields.clear(); }  // the session and sender stay

    QList<QByteArray> keys() const;  // data keys, in key order
    QList<QByteArray> allKeys() const { return fields.keys(); }
    bool isEmpty() const { return keys().isEmpty(); }
    bool hasData() const { return !isEmpty(); }
    bool isReplyExpected() const { return value("reply") != "0"; }
    bool isTimeout() const { return contains("TIMEOUT"); }
    // A request refused at once because the endpoint already waits for an answer.
    bool isBusy() const { return contains("BUSY"); }

    QByteArray from() const { return value("from"); }
    QByteArray to() const { return value("to"); }
    void setFrom(const QByteArray& from) { insert("from", from); }
    void setTo(const QByteArray& to) { insert("to", to); }
    void setRes(const QVariant& res) { insert("res", res); }
    QByteArray channel() const;

    // "<key>value</key>" for every field in key order; keys and values escaped
    // (Common::escapeTagText), so the text reads back to exactly these fields.
    QByteArray toText() const;
    // Log form "key:value, ..."; CAN values are printed as "#".
    QString toString() const;
    static QByteArray logValue(const QByteArray& value);

    bool operator==(const IpcMsg& other) const { return fields == other.fields; }

    QMap<QByteArray, QVariant> fields;
    // Sealed session of the message; empty: it travels in clear.
    QByteArray encryptionId;
    // Number of the sealed request inside its session (0: none); an answer made with
    // IpcBase::sendReply carries it back so the answer is bound to its request.
    quint64 sessionRequest = 0;
    // Unique bus name of the connection that posted the message (empty for local ones).
    QByteArray sender;
    // The sender owns the bus name of the channel in "from".
    bool senderVerified = false;
};

Q_DECLARE_METATYPE(IpcMsg)
