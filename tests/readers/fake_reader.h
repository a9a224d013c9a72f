/*
 * Stands in for a card reader with lists held in memory, one per driver kind. A test fills
 * listing(kind); getReadersList() reports those entries, and after init() has given an object its
 * name, state() and getCardATR() look that name up again on each call. A change to the list
 * therefore shows at once in objects that already exist. Transmissions and password or secure
 * connection calls fail with fixed errors.
 */
#pragma once
// A scripted reader for factory and controller tests: it lists the names and
// ATRs it is given and reports the ATR of the reader it is bound to.
#include <map>
#include <mutex>

#include "Reader/reader.h"

class ScriptedReader : public MW_Reader {
public:
    using List = std::map<std::string, std::vector<unsigned char>>;
    // What every ScriptedReader of one driver kind lists.
    static List& listing(int kind)
    {
        // One map shared by the whole program and not locked. Asking for an unknown kind creates
        // an empty list for it.
        static std::map<int, List> lists;
        return lists[kind];
    }

    explicit ScriptedReader(int kind = 0) : kind_(kind) {}

    int lock() override { return 0; }
    int unlock() override { return 0; }
    int sendAPDU(MW_APDU&) override { return MW_READER_ERROR_TRANSMIT; }
    int performSecureConnection(SecureVector<unsigned char>, int) override { return MW_READER_ERROR_NOT_SUPPORTED; }
    int restoreSecureConnection() override { return MW_READER_ERROR_NOT_SUPPORTED; }
    int destroySecureConnection() override { return MW_READER_ERROR_NOT_SUPPORTED; }
    int verifyPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long) override
    {
        return MW_READER_ERROR_NOT_SUPPORTED;
    }
    int changePassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool) override
    {
        return MW_READER_ERROR_NOT_SUPPORTED;
    }
    int unblockPassword(MW_APDU&, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool,
                        bool) override
    {
        return MW_READER_ERROR_NOT_SUPPORTED;
    }
    int state(int& flags, int) override
    {
        // Clears the two low bits before one card state is set; the caller's other flags survive.
        // A listed name counts as having a card, even with an empty ATR.
        flags &= ~3;
        flags |= listing(kind_).count(name_) ? MW_READER_STATE_CARD : MW_READER_STATE_NO_CARD;
        return 0;
    }
    List getReadersList(bool supportedOnly, bool all) override
    {
        List out;
        for (auto& e : listing(kind_)) {
            // The ATR is checked only when supportedOnly is set and all is not.
            if (all || !supportedOnly || MW_ReaderIsSupportedATR(e.second)) out.insert(e);
        }
        return out;
    }
    std::string getReaderName() override { return name_; }
    int init(std::string name) override
    {
        // An empty name is refused and the former name kept.
        if (name.empty()) return MW_READER_ERROR_EMPTY_NAME;
        name_ = name;
        return 0;
    }
    int initCard(MW_Controller* c, bool, void*) override
    {
        controller = c;
        return 0;
    }
    bool isPinpad() override { return false; }
    bool isLocked() override { return false; }
    int getCardATR(std::vector<unsigned char>& atr) override
    {
        auto it = listing(kind_).find(name_);
        // A name no longer listed answers "no card", in line with state(), and leaves atr
        // untouched.
        if (it == listing(kind_).end()) return MW_READER_ERROR_NO_CARD;
        atr = it->second;
        return 0;
    }

    int kind_;
    std::string name_;
};
