/*
 * Simulates a smart card and its reader in memory. CardReader::sendAPDU records a command, applies
 * scripted faults and size limits, unwraps it if the channel is open and passes it to
 * MiniCard::respond, which parses lengths, joins chained pieces and calls execute; the answer
 * returns the same way. A connection lives only while connectedGen equals generation, which
 * changes when a card comes or goes, so initCard or reconnect must run before lock or sendAPDU can
 * succeed. installReader hooks the reader into the factory, and MapStore holds cache entries with
 * failures the tests can script.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Controller/sharedcache.h"
#include "testkit.h"
#include "factory.h"
#include "logger.h"
#include "paths/paths.h"

namespace ctltest {

bytes hex(const std::string& text)
{
    return testkit::hex(text);
}

std::string toHex(const bytes& data)
{
    return testkit::toHex(data, false);
}

static bytes sw(uint16_t w)
{
    return {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
}

// Loses only the session: selection, chained and unfetched data, and PIN verification. Files, PIN
// values and retry counters survive, as on a card that is powered again.
void MiniCard::reset()
{
    currentApp.clear();
    currentFile = -1;
    chainBuffer.clear();
    pending.clear();
    for (auto& p : pins) p.second.verified = false;
}

bytes MiniCard::finish(bytes data, uint16_t status, long le)
{
    if (maxResponse && data.size() > maxResponse) return sw(0x6700);
    // The right length goes into the low status byte: 20 bytes asked for with another short Le
    // give 6C14. Without an Le (-1) or with one above 256 this check is skipped.
    if (wrongLe && le > 0 && le <= 256 && static_cast<size_t>(le) != data.size() && !data.empty())
        return sw(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
    // An Le of -1 stands for an absent field and leaves the data whole; a smaller Le cuts it.
    if (le >= 0 && le < static_cast<long>(data.size())) data.resize(static_cast<size_t>(le));
    if (t0 && !data.empty()) {
        // The pending buffer ends with the two bytes of the final status, which the GET RESPONSE
        // branch in respond relies on. With 20 bytes and a t0Piece of 8 the caller sees just 61 08
        // for now.
        pending = data;
        pending.push_back(static_cast<uint8_t>(status >> 8));
        pending.push_back(static_cast<uint8_t>(status));
        const size_t n = t0Piece && t0Piece < data.size() ? t0Piece : data.size();
        return sw(static_cast<uint16_t>(0x6100 | (n & 0xFF)));
    }
    bytes out = data;
    bytes s = sw(status);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

bytes MiniCard::respond(const bytes& c)
{
    // Recorded before the checks, so refused commands and GET RESPONSE are in the history too.
    commands.push_back(c);
    // A scripted status returns before parsing, so the selection, a running chain and pending data
    // stay as they were.
    if (!failNext.empty()) {
        uint16_t w = failNext.front();
        failNext.pop_front();
        return sw(w);
    }
    if (maxCommand && c.size() > maxCommand) return sw(0x6700);
    if (c.size() < 4) return sw(0x6700);
    const uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    bytes data;
    long le = -1;
    // Five bytes mean that the last one is Le, where 00 stands for 256. From here on, le stays -1
    // if the command has no Le.
    if (c.size() == 5) {
        le = c[4] ? c[4] : 256;
    } else if (c.size() > 5) {
        // A nonzero fifth byte is a short Lc; zero announces the extended form, with two-byte
        // lengths.
        if (c[4] != 0) {
            size_t lc = c[4];
            if (c.size() < 5 + lc) return sw(0x6700);
            data.assign(c.begin() + 5, c.begin() + 5 + lc);
            if (c.size() == 6 + lc)
                le = c[5 + lc] ? c[5 + lc] : 256;
            else if (c.size() != 5 + lc)
                return sw(0x6700);
        } else if (c.size() == 7) {
            le = (c[5] << 8 | c[6]) ? (c[5] << 8 | c[6]) : 65536;
        } else {
            // After the zero marker, 01 00 gives an lc of 256 and the data starts at index 7. Two
            // further bytes, if present, are Le, with 00 00 meaning 65536.
            size_t lc = static_cast<size_t>(c[5] << 8 | c[6]);
            if (c.size() < 7 + lc) return sw(0x6700);
            data.assign(c.begin() + 7, c.begin() + 7 + lc);
            if (c.size() == 9 + lc)
                le = (c[7 + lc] << 8 | c[8 + lc]) ? (c[7 + lc] << 8 | c[8 + lc]) : 65536;
            else if (c.size() != 7 + lc)
                return sw(0x6700);
        }
    }
    if (ins == 0xC0 && endlessResponse) return {0xAA, 0x61, 0x01};
    // Must come before pending is cleared below, since it is the one command that reads it.
    if (ins == 0xC0) {
        if (pending.size() < 2) return sw(0x6985);
        bytes body(pending.begin(), pending.end() - 2);
        const uint16_t last = static_cast<uint16_t>(pending[pending.size() - 2] << 8 | pending.back());
        // With 10 bytes waiting and both Le and t0Piece at 8, the first fetch returns 8 bytes and
        // 61 02, the second the last 2 bytes with the stored status.
        const size_t n = le > 0 && static_cast<size_t>(le) < body.size() ? static_cast<size_t>(le) : body.size();
        bytes out(body.begin(), body.begin() + n);
        bytes rest(body.begin() + n, body.end());
        pending.clear();
        if (!rest.empty()) {
            pending = rest;
            pending.push_back(static_cast<uint8_t>(last >> 8));
            pending.push_back(static_cast<uint8_t>(last));
            const size_t next = t0Piece && t0Piece < rest.size() ? t0Piece : rest.size();
            bytes s = sw(static_cast<uint16_t>(0x6100 | (next & 0xFF)));
            out.insert(out.end(), s.begin(), s.end());
            return out;
        }
        bytes s = sw(last);
        out.insert(out.end(), s.begin(), s.end());
        return out;
    }
    // Whatever other command arrives, an answer not yet fetched is lost.
    pending.clear();
    // Bit 0x10 of CLA marks a piece with more to follow. Its data is only collected; the header of
    // the last piece, sent without the bit, decides what execute does with the whole.
    if (cla & 0x10) {
        if (!chaining) return sw(0x6884);
        chainBuffer.insert(chainBuffer.end(), data.begin(), data.end());
        return sw(0x9000);
    }
    if (!chainBuffer.empty()) {
        data.insert(data.begin(), chainBuffer.begin(), chainBuffer.end());
        chainBuffer.clear();
    }
    return execute(cla, ins, p1, p2, data, le);
}

bytes MiniCard::execute(uint8_t, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data, long le)
{
    // Looks the file up afresh on each use and gives null if none is selected or it no longer
    // exists. An empty currentApp is the key of the MF.
    auto fileOf = [&]() -> bytes* {
        auto app = apps.find(currentApp);
        if (app == apps.end() || currentFile < 0) return nullptr;
        auto f = app->second.find(static_cast<uint16_t>(currentFile));
        return f == app->second.end() ? nullptr : &f->second;
    };
    switch (ins) {
        case 0xA4: {
            // The AID must match in full. Selecting an application drops the file selection, while
            // a failed selection changes nothing.
            if (p1 == 0x04) {
                if (!apps.count(data)) return sw(0x6A82);
                currentApp = data;
                currentFile = -1;
                return finish({}, 0x9000, le);
            }
            if (data.size() != 2) return sw(0x6A86);
            const uint16_t fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
            if (fid == 0x3F00) {
                currentApp.clear();
                currentFile = -1;
                return finish({}, 0x9000, le);
            }
            auto app = apps.find(currentApp);
            if (app == apps.end() || !app->second.count(fid)) return sw(0x6A82);
            currentFile = fid;
            if (p2 == 0x0C) return sw(0x9000);
            const size_t n = app->second[fid].size();
            // Reports the file size in two bytes: 300 bytes give 62 04 80 02 01 2C.
            bytes fcp = {0x62, 0x04, 0x80, 0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            return finish(fcp, 0x9000, le);
        }
        case 0xB0: {
            bytes* f = fileOf();
            if (!f) return sw(0x6986);
            // The offset has 15 bits: P1 01 and P2 00 mean 256. An offset equal to the file size
            // is accepted and yields no data.
            const size_t off = static_cast<size_t>((p1 & 0x7F) << 8 | p2);
            if (off > f->size()) return sw(0x6B00);
            const size_t want = le < 0 ? 0 : static_cast<size_t>(le);
            const size_t n = std::min(want, f->size() - off);
            bytes out(f->begin() + off, f->begin() + off + n);
            // Asking for 256 bytes at offset 200 of a 300-byte file returns 100 bytes with 6282.
            const uint16_t status = n < want ? 0x6282 : 0x9000;
            // Passes the actual length as Le, so finish neither cuts the data nor answers 6Cxx;
            // the response limit and the 61xx path still apply.
            bytes r = finish(out, status, static_cast<long>(out.size()));
            return r;
        }
        case 0xD6: {
            bytes* f = fileOf();
            if (!f) return sw(0x6986);
            const size_t off = static_cast<size_t>((p1 & 0x7F) << 8 | p2);
            // A write never enlarges the file, and one that would run past the end is refused
            // before a byte is copied.
            if (off + data.size() > f->size()) return sw(0x6282);
            std::copy(data.begin(), data.end(), f->begin() + off);
            return sw(0x9000);
        }
        case 0xE0: {
            // 62 L { 80 size, 83 FID, ... } with short lengths: a file of zeros.
            if (data.size() < 2 || data[0] != 0x62) return sw(0x6A80);
            size_t size = 0;
            int fid = -1;
            // Starts behind the outer tag and length, and stops at an object whose stated length
            // runs past the data. An object 80 02 01 2C sets size to 300.
            for (size_t i = 2; i + 2 <= data.size() && i + 2 + data[i + 1] <= data.size(); i += 2 + data[i + 1]) {
                const uint8_t tag = data[i], n = data[i + 1];
                if (tag == 0x80)
                    for (uint8_t k = 0; k < n; ++k) size = size << 8 | data[i + 2 + k];
                if (tag == 0x83 && n == 2) fid = data[i + 2] << 8 | data[i + 3];
            }
            if (fid < 0) return sw(0x6A80);
            // Creates the map entry if there is none yet, so a file can be made below an MF that
            // held nothing. The new file is not selected.
            auto& files = apps[currentApp];
            if (files.count(static_cast<uint16_t>(fid))) return sw(0x6A89);
            files[static_cast<uint16_t>(fid)] = bytes(size, 0x00);
            return sw(0x9000);
        }
        case 0xE4: {
            auto app = apps.find(currentApp);
            // The erase happens inside the condition: it yields 0 for a file that is already gone,
            // which gives the same 6986 as no selection.
            if (app == apps.end() || currentFile < 0 || !app->second.erase(static_cast<uint16_t>(currentFile)))
                return sw(0x6986);
            currentFile = -1;
            return sw(0x9000);
        }
        case 0x20: {
            auto it = pins.find(p2);
            if (it == pins.end()) return sw(0x6A88);
            Pin& pin = it->second;
            // P1 FF withdraws the verification without costing a try.
            if (p1 == 0xFF) {
                pin.verified = false;
                return sw(0x9000);
            }
            // Empty data only asks for the state: 9000 if verified, else the tries left, such as
            // 63C3 for three. It costs no try.
            if (data.empty()) {
                if (pin.tries == 0) return sw(0x6983);
                return pin.verified ? sw(0x9000) : sw(static_cast<uint16_t>(0x63C0 | pin.tries));
            }
            // Tested before the comparison, so a blocked PIN refuses even the right value.
            if (pin.tries == 0) return sw(0x6983);
            if (data == pin.value) {
                pin.tries = pin.maxTries;
                pin.verified = true;
                return sw(0x9000);
            }
            pin.verified = false;
            // From 3 tries a wrong value leads to 63C2. The third one in a row answers 63C0, and
            // later attempts get 6983.
            --pin.tries;
            return sw(static_cast<uint16_t>(0x63C0 | pin.tries));
        }
        case 0x24: {
            auto it = pins.find(p2);
            if (it == pins.end()) return sw(0x6A88);
            Pin& pin = it->second;
            if (pin.tries == 0) return sw(0x6983);
            const size_t n = pin.value.size();
            // Old and new value arrive in one field and are split at the length of the stored one:
            // with a 4-byte PIN, 10 bytes leave a new value of 6. The data must be longer than the
            // old value, so an empty new PIN counts as a wrong try.
            if (data.size() <= n || !std::equal(pin.value.begin(), pin.value.end(), data.begin())) {
                pin.verified = false;
                --pin.tries;
                return sw(static_cast<uint16_t>(0x63C0 | pin.tries));
            }
            pin.value.assign(data.begin() + static_cast<long>(n), data.end());
            pin.tries = pin.maxTries;
            pin.verified = false;
            return sw(0x9000);
        }
        case 0x2C: {
            // The top bit of P2 is ignored, so a PIN can be unblocked only if it is stored under a
            // reference below 0x80.
            auto it = pins.find(static_cast<uint8_t>(p2 & 0x7F));
            if (it == pins.end()) return sw(0x6A88);
            Pin& pin = it->second;
            auto puk = pins.find(pin.puk);
            // The PUK must have been verified earlier in the same card session, because reset
            // clears the flag.
            if (puk == pins.end() || !puk->second.verified) return sw(0x6982);
            // Only P1 02 brings a new value; with another P1 the old one stays and just the tries
            // are refilled.
            if (p1 == 0x02) pin.value = data;
            pin.tries = pin.maxTries;
            return sw(0x9000);
        }
        default: return sw(0x6D00);
    }
}

// ---- reader ----

void CardReader::removeCard()
{
    card = nullptr;
    // connectedGen keeps its old value, and this mismatch is what makes the existing connection
    // fail.
    ++generation;
    locked = false;
}

void CardReader::insertCard(MiniCard* c)
{
    card = c;
    // Changes even if the same card comes back, so the controller has to connect again.
    ++generation;
    locked = false;
    if (c) c->reset();
}

int CardReader::state(int& flags, int)
{
    // Clears both presence bits first so that exactly one ends up set; other bits of the caller's
    // flags are kept.
    flags &= ~(MW_READER_STATE_CARD | MW_READER_STATE_NO_CARD);
    flags |= card ? MW_READER_STATE_CARD : MW_READER_STATE_NO_CARD;
    return 0;
}

std::map<std::string, std::vector<unsigned char>> CardReader::getReadersList(bool, bool)
{
    return {};
}

int CardReader::initCard(MW_Controller* c, bool shared, void*)
{
    if (!card) return MW_READER_ERROR_NO_CARD;
    controller = c;
    sharedConnection = shared;
    connectedGen = generation;
    locked = false;
    return 0;
}

int CardReader::reconnect()
{
    if (!card) return MW_READER_ERROR_NO_CARD;
    // Reconnecting costs the card its selection and verified PINs.
    card->reset();
    connectedGen = generation;
    locked = false;
    return 0;
}

int CardReader::getCardATR(std::vector<unsigned char>& atr)
{
    atr.clear();
    if (!card) return MW_READER_ERROR_NO_CARD;
    atr = card->atr;
    return 0;
}

int CardReader::lock()
{
    // Counts calls, failed ones included, so locks may exceed the transactions really begun.
    ++locks;
    if (!card || connectedGen != generation) return MW_READER_ERROR_BEGIN_TRANSACTION;
    locked = true;
    return 0;
}

int CardReader::unlock()
{
    ++unlocks;
    if (!card || connectedGen != generation) return MW_READER_ERROR_END_TRANSACTION;
    locked = false;
    return 0;
}

int CardReader::sendAPDU(MW_APDU& apdu)
{
    SecureVector<unsigned char> cmd = apdu.getAPDU_vector();
    // Recorded before anything can fail, with sent and lockedAtSend growing together, so the same
    // index describes the same attempt.
    sent.push_back(cmd.toVector());
    lockedAtSend.push_back(locked);
    if (!card || connectedGen != generation) return MW_READER_ERROR_TRANSMIT;
    Fault f = Fault::None;
    // A scripted fault is used up only on a live connection. With Reset and Drop the command never
    // reaches the card and is missing from its history.
    if (!faults.empty()) {
        f = faults.front();
        faults.pop_front();
    }
    if (f == Fault::Reset) {
        card->reset();
        locked = false;  // the transaction ended with the reset; the reader reconnected
        return MW_READER_ERROR_CARD_RESET;
    }
    if (f == Fault::Drop) return MW_READER_ERROR_TRANSMIT;
    // The card has not seen a command that is too long. The same check on the answer further down
    // comes after the card has carried the command out, so its effects remain.
    if (overflow.bytes && cmd.size() > overflow.bytes) return overflowed();
    bytes r;
    if (channelOpen) {
        bytes c = cmd.toVector();
        if (c.size() < 4 || (c[0] & 0x0C) != 0x0C) {
            r = {0x69, 0x87};
        } else {
            // 87 L data -> plain data; Le stays.
            bytes plain = {static_cast<uint8_t>(c[0] & ~0x0C), c[1], c[2], c[3]};
            bytes data;
            bool hasLe = false;
            uint8_t le = 0;
            if (c.size() == 5) {
                hasLe = true;
                le = c[4];
            } else if (c.size() > 5) {
                size_t lc = c[4];
                bytes body(c.begin() + 5, c.begin() + 5 + static_cast<long>(lc));
                // Drops the two bytes of tag and length: 0C A4 00 0C 04 87 02 3F 00 reaches the
                // card as 00 A4 00 0C 02 3F 00.
                if (body.size() >= 2 && body[0] == 0x87) data.assign(body.begin() + 2, body.end());
                if (c.size() == 6 + lc) {
                    hasLe = true;
                    le = c.back();
                }
            }
            if (!data.empty()) {
                plain.push_back(static_cast<uint8_t>(data.size()));
                plain.insert(plain.end(), data.begin(), data.end());
            }
            if (hasLe) plain.push_back(le);
            bytes a = card->respond(plain);
            // The card has already carried out the command at this point; these one-time switches
            // change only what comes back.
            if (plainAnswerNext) {
                plainAnswerNext = false;
                r = {0x90, 0x00};
            } else if (brokenAnswerNext) {
                // Protected in form, but its status object is cut short.
                brokenAnswerNext = false;
                r = {0x99, 0x01, 0x90, 0x90, 0x00};
            } else {
                bytes body(a.begin(), a.end() - 2);
                if (!body.empty()) {
                    r.push_back(0x87);
                    r.push_back(static_cast<uint8_t>(body.size()));
                    r.insert(r.end(), body.begin(), body.end());
                }
                // The card's own status travels inside 99, and the outer status is 90 00 even for
                // errors: a bare 6A 82 becomes 99 02 6A 82 90 00.
                r.insert(r.end(), {0x99, 0x02, a[a.size() - 2], a.back(), 0x90, 0x00});
            }
        }
    } else {
        r = card->respond(cmd.toVector());
    }
    if (overflow.bytes && r.size() > overflow.bytes) return overflowed();
    if (!apdu.setResponseAPDU_vector(SecureVector<unsigned char>(r))) return MW_READER_ERROR_TRANSMIT;
    if (leaveAfterIns != 0 && cmd.size() > 1 && cmd[1] == leaveAfterIns) {
        // Taken out within the transaction: as with PC/SC, the reader holds it as taken
        // until it tries to end it, which fails then.
        leaveAfterIns = 0;
        // Not done through removeCard, which would clear locked at once.
        card = nullptr;
        ++generation;
    }
    return 0;
}

int CardReader::overflowed()
{
    ++overflows;
    // The reset needs the card pointer, so it comes before removeCard sets it to null. A reset
    // alone leaves the connection usable, as generation does not change.
    if (overflow.code == MW_READER_ERROR_CARD_RESET) {
        card->reset();
        locked = false;
    }
    if (overflow.cardLeaves) removeCard();
    return overflow.code;
}

// ---- registration ----

constexpr int kTestDriver = 0x40;
// Built on first use, which avoids depending on the order of static initialization. Only the names
// matter: installReader stores null pointers and Lister reads just the keys.
static std::map<std::string, std::shared_ptr<CardReader>>& registry()
{
    static std::map<std::string, std::shared_ptr<CardReader>> r;
    return r;
}
static std::string pendingName;

class Lister : public CardReader {
public:
    std::map<std::string, std::vector<unsigned char>> getReadersList(bool, bool) override
    {
        std::map<std::string, std::vector<unsigned char>> out;
        for (auto& e : registry()) out[e.first] = {};
        return out;
    }
};

static std::shared_ptr<MW_Reader> makeReader()
{
    return std::make_shared<CardReader>();
}

CardReader* installReader(const std::string& name, MiniCard* card)
{
    // The name must be registered before the factory lists the readers, because Lister reports
    // what it finds here.
    registry()[name] = nullptr;
    MW_Factory::addDriverObject(kTestDriver, std::make_unique<Lister>(), makeReader);
    MW_Factory::getReadersList(false, true);
    auto* r = dynamic_cast<CardReader*>(MW_Factory::createReader(name));
    // The cast gives null if the factory has no reader of this name or one of another type.
    if (!r) throw std::runtime_error("test reader not registered");
    r->card = card;
    r->faults.clear();
    r->locks = r->unlocks = 0;
    r->lockedAtSend.clear();
    r->sent.clear();
    r->locked = false;
    r->pinpad = false;
    // No generation equals -1, as they count up from 0, so lock and sendAPDU fail until the
    // controller connects.
    r->connectedGen = -1;
    r->readerName.clear();
    r->overflow = {};
    r->overflows = 0;
    r->apduLimit = MW_ApduLimit();
    return r;
}

void startSize(MW_Reader* reader, const std::string& entry)
{
    reader->apduLimit.start(&entry);
}

void fixSize(MW_Reader* reader, unsigned long long size)
{
    const std::string n = std::to_string(size);
    // Sizes above 255 get the E: prefix: 200 becomes "200:200" and 300 becomes "E:300:300".
    startSize(reader, (size > 255 ? "E:" : "") + n + ":" + n);
}

int MapStore::get(const std::string& rid, const SecureVector<unsigned char>& key, SecureVector<unsigned char>& value)
{
    auto card = entries.find(rid);
    // An unknown card id and an unknown key look the same to the caller, and value is left
    // untouched.
    if (card == entries.end()) return MW_CACHE_NOT_FOUND;
    auto item = card->second.find(key.toVector());
    if (item == card->second.end()) return MW_CACHE_NOT_FOUND;
    value = SecureVector<unsigned char>(item->second);
    return MW_CACHE_OK;
}

int MapStore::set(const std::string& rid, const SecureVector<unsigned char>& key,
                  const SecureVector<unsigned char>& value)
{
    // A scripted failure returns before the store is changed, here as in remove and clear.
    if (failSet) return failSet;
    entries[rid][key.toVector()] = value.toVector();
    return MW_CACHE_OK;
}

int MapStore::remove(const std::string& rid, const SecureVector<unsigned char>& key)
{
    if (failRemove) return failRemove;
    auto card = entries.find(rid);
    // Removing a key that is not there still reports success.
    if (card != entries.end()) card->second.erase(key.toVector());
    return MW_CACHE_OK;
}

int MapStore::clear(const std::string& rid)
{
    // Noted before the scripted failure, so the list shows failed attempts as well.
    cleared.push_back(rid);
    if (failClear) return failClear;
    entries.erase(rid);
    return MW_CACHE_OK;
}

size_t MapStore::count() const
{
    size_t n = 0;
    for (const auto& card : entries) n += card.second.size();
    return n;
}

std::string freshRoot()
{
    const std::string root = testkit::useFreshRoot("kelvanor-controller");
    // Runs after the root is set, since both folders are taken from the current paths. The quotes
    // keep a path with spaces in one piece.
    std::string cmd = "mkdir -p '" + kelvanor::paths::dataDir() + "' '" + kelvanor::paths::logsDir() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test folders");
    mwshared::disable();
    return root;
}

}  // namespace ctltest
