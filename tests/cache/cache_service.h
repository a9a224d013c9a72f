#pragma once
// A small stand-in for the monitor's card-state service, for the cache client's
// tests. It owns the channel's well-known bus name, answers the key agreement and
// the enciphered requests on "kelvanor_cache", and keeps entries per reader the way
// the monitor's store does (names cut to 64 characters and stripped, values up to
// 30000 bytes, "CARD_NOT_ACTIVATED" after a zero "ACTIVE" value).
//
// It shares no code with the card library: OpenSSL's EVP layer for the key
// agreement, AES-256-GCM and Base64, and parsers of its own.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "notify/notify.h"

class TestCacheService {
public:
    enum class Tamper { None, CipherByte, TagByte, NonceByte, OtherRequestNumber, OtherEncId, BadBase64 };

    // ownName: take the channel's well-known bus name (a rogue service does not); while
    // another process holds it the service does not serve (ready() is false), as the
    // monitor's does not.
    explicit TestCacheService(bool ownName = true);
    ~TestCacheService();
    TestCacheService(const TestCacheService&) = delete;
    TestCacheService& operator=(const TestCacheService&) = delete;

    bool ready() const { return token_ != 0 && (!ownName_ || owned_); }
    // Gives the channel's name back while it goes on answering (a service whose
    // name went to another process).
    void releaseChannelName();

    // Knobs.
    void setSilent(bool silent);                                    // answer nothing at all
    void setRefuseSetup(bool refuse);                               // answer a key agreement with {"res":"0"}
    void setSetupPublicValue(const std::vector<unsigned char>& b);  // send this B instead of ours (empty: ours)
    void tamperNextReply(Tamper how);                               // spoil the next exchange reply
    void forgetSessions();
    // The next exchange reply carries this plain body instead of the store's answer.
    void overrideNextBody(const std::string& body);  // drop every session key, as a restarted service would
    // Hold each reply until a notification of this name arrives (one per reply); empty: reply at once.
    void holdRepliesUntil(const std::string& notificationName);
    // Answer every exchange, also those it cannot decipher (as a rogue would).
    void setAnswerBlindly(bool blind);
    // Post a notification of this name after each reply (empty: none).
    void announceReplies(const std::string& notificationName);

    // The monitor's own side of the store.
    void put(const std::string& reader, const std::string& item, const std::string& value);
    bool has(const std::string& reader, const std::string& item);
    std::string value(const std::string& reader, const std::string& item);
    size_t entries();
    void forget(const std::string& reader, const std::string& item);
    // The (cut) reader names that hold this item.
    std::vector<std::string> readersWith(const std::string& item);

    // What came in: plain request bodies, "fail"/"notallow" notices, key agreements.
    std::vector<std::string> requests();
    std::vector<std::string> notices();
    // What each request did, without values: "get <reader> <item> hit|miss", "set", "del",
    // "clr <reader>", "fail <reader>"; for a test's report when it fails.
    std::vector<std::string> trace();
    int setups();
    // The bus connection the last request came from (the client's listening one).
    std::string lastSender();
    int replies();
    // Waits until this many replies have been posted (bounded, for test sync only).
    bool waitReplies(int count);

private:
    struct Session {
        std::vector<unsigned char> key;
        uint64_t lastRequest = 0;
    };
    struct Held {
        std::string channel;
        std::string json;
    };

    void onRequest(const kelvanor::notify::Notification& n);
    void onRelease(const kelvanor::notify::Notification& n);
    void handleSetup(const std::string& from, const std::map<std::string, std::string>& f);
    void handleExchange(const std::string& from, const std::map<std::string, std::string>& f);
    std::string serve(const std::string& body);
    bool storeSet(const std::string& reader, const std::string& item, const std::string& value);
    void reply(const std::string& channel, const std::string& json);
    static std::string entryKey(const std::string& reader, const std::string& item);
    static std::string cutReader(const std::string& reader);

    bool ownName_;
    bool owned_ = false;
    kelvanor::notify::Token token_ = 0;
    kelvanor::notify::Token releaseToken_ = 0;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool silent_ = false;
    bool refuseSetup_ = false;
    bool blind_ = false;
    std::vector<unsigned char> setupB_;
    Tamper tamper_ = Tamper::None;
    bool override_ = false;
    std::string overrideBody_;
    std::string holdName_;
    std::string announceName_;
    std::vector<Held> held_;
    int releases_ = 0;
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::string> store_;
    std::vector<std::string> requests_;
    std::vector<std::string> notices_;
    std::vector<std::string> trace_;
    int setups_ = 0;
    std::string lastSender_;
    int replies_ = 0;
};
