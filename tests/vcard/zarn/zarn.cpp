/*
 * Plays a ZARN card on top of a virtual card: it builds the files and PINs, runs the chip side of
 * PACE and lets a command do more or less depending on whether it came through secure messaging.
 * ZarnChannel unwraps a command and leaves its verdict in Impl; ZarnCard::handle takes the verdict
 * and routes the command to PACE, to the few plain commands or to the protected ones, and wrap
 * protects the answer. Protected commands end in the object handler or in the card's built-in
 * commands. Channel and handler share Impl, whose session state endSession clears in one go.
 * install attaches both under the card's lock.
 */
#include "zarn.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "pacechip.h"
#include "smchain.h"

namespace vcard::zarn {

namespace {

Bytes ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool isZarnModel(const std::string& model)
{
    return model == "KELVANOR_SARV_II" || model == "KELVANOR_TOVU" || model == "KELVANOR_TOVU_CL";
}

// Picks out the two PACE commands, MSE:Set AT (22 C1 A4) and General Authenticate (86 00 00).
// handle tests for them before it splits plain from protected commands, since plainCommand would
// refuse both.
bool isPace(const Command& c)
{
    return (c.ins == 0x22 && c.p1 == 0xC1 && c.p2 == 0xA4) || (c.ins == 0x86 && c.p1 == 0x00 && c.p2 == 0x00);
}

// The pointer leads into the caller's list, so it is good only while that list lives. valueOf
// copies the value out for this reason.
const Tlv* findTag(const std::vector<Tlv>& list, const Bytes& tag)
{
    for (const Tlv& t : list)
        if (t.tag == tag) return &t;
    return nullptr;
}

// The value of the first element `tag` of `data`, or nullopt.
std::optional<Bytes> valueOf(const Bytes& data, const Bytes& tag)
{
    auto list = parseTlvs(data);
    if (!list) return std::nullopt;
    const Tlv* t = findTag(*list, tag);
    if (!t) return std::nullopt;
    return t->value;
}

// The SDO a key command addresses: (class byte, reference), from a template BF cls ref.
std::optional<std::pair<uint8_t, uint8_t>> sdoTag(const Bytes& bf)
{
    // Only the first three bytes are read: BF 90 01 followed by anything gives (90, 01).
    if (bf.size() < 3 || bf[0] != 0xBF) return std::nullopt;
    return std::make_pair(bf[1], bf[2]);
}

// Finds the class and reference a command is aimed at, wherever its instruction keeps them.
// nullopt means that no key object could be made out, and protectedCommandAnswer then treats the
// command as an ordinary one.
std::optional<std::pair<uint8_t, uint8_t>> addressedKey(const Command& c)
{
    switch (c.ins) {
        case 0xE1:
        case 0xE5: return std::make_pair(c.p1, c.p2);
        case 0x47: {  // 70 03 BF cls ref
            auto v = valueOf(c.data, {0x70});
            return v ? sdoTag(*v) : std::nullopt;
        }
        case 0xCB: {  // 4D { 70 { BF cls ref len tags } }
            auto list = valueOf(c.data, {0x4D});
            auto v = list ? valueOf(*list, {0x70}) : std::nullopt;
            return v ? sdoTag(*v) : std::nullopt;
        }
        case 0xDB: {  // 70 { BF cls ref { ... } }
            if (c.data.size() < 2 || c.data[0] != 0x70) return std::nullopt;
            // Steps over the length field to the template. In 70 10 BF the first length byte is
            // short and BF is at index 2; in 70 81 90 BF the 81 announces one more byte, so pos
            // goes from 1 to 2 and then to 3. A position past the end gives nullopt.
            size_t pos = 1;
            if (c.data[pos] & 0x80) pos += c.data[pos] & 0x7F;
            ++pos;
            return pos < c.data.size() ? sdoTag(Bytes(c.data.begin() + static_cast<long>(pos), c.data.end()))
                                       : std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Needed for E1 alone, which also creates objects that are no keys; those skip the key DF check.
bool isKeyClass(uint8_t cls)
{
    return cls == 0x90 || cls == 0x92 || cls == 0xA0 || cls == 0xA2;
}

// The PIN a key object's access rule names: the first condition byte after the access mode
// in 8C, se + 0xD0 (secure messaging and user authentication in environment se), is the PIN
// with reference se - 2.
std::optional<uint8_t> pinOfRules(const Bytes& header)
{
    // The rule sits in A1 { 8C { access mode, condition, ... } }. A condition byte D3 gives se 3
    // and so PIN 81; D5 gives se 5 and PIN 83. Any other high nibble yields nullopt, and
    // securityOperation falls back to the PIN of the DF.
    auto a1 = valueOf(header, {0xA1});
    auto rules = a1 ? valueOf(*a1, {0x8C}) : std::nullopt;
    if (!rules || rules->size() < 2 || ((*rules)[1] & 0xF0) != 0xD0) return std::nullopt;
    const uint8_t se = (*rules)[1] & 0x0F;
    // Below 3 the subtraction would give reference 0 or a negative number.
    if (se < 3) return std::nullopt;
    return static_cast<uint8_t>(0x80 | (se - 2));
}

Bytes tokenInfo(const Config& config)
{
    return tlv(0x30, cat({tlv(0x02, {0x00}), tlv(0x04, config.serial), tlv(0x0C, ascii("Kelvanor")),
                          tlv(0x80, ascii("ZARN KELVANOR")), tlv(0x03, {0x06, 0x40})}));
}

}  // namespace

// EF.DIR announces this AID, but the DF itself is named by sscdDfName; select translates between
// the two.
const Bytes& sscdAid()
{
    static const Bytes b = hex("A0000001674553494740");
    return b;
}

const Bytes& sscdDfName()
{
    static const Bytes b = cat({{0xA0, 0x00}, ascii("KEL_SSCD")});
    return b;
}

const Bytes& rootDfName()
{
    static const Bytes b = cat({{0xA0, 0x00}, ascii("KELVANOR")});
    return b;
}

// The reference ranges 1, 2 to 3 and 4 to 7 don't overlap, so a key reference belongs to one DF. 0
// lies outside all of them and can stand for no key. odf repeats the file numbers 5201, 5211 and
// 5221 by hand, so a change here has to be made there too.
const std::vector<KeyDf>& keyDfs()
{
    static const std::vector<KeyDf> dfs = {
        {0xDF0A, 0x5201, 0x5202, PIN_AUTH, 1, 1},
        {0xDF1A, 0x5211, 0x5212, PIN_NON_QUALIFIED, 2, 3},
        {0xDF2A, 0x5221, 0x5222, PIN_QUALIFIED, 4, 7},
    };
    return dfs;
}

namespace {

// The PKCS#15 structure of the card, as the ZARN controller also holds it built in.

Bytes efDir()
{
    const Bytes discretionary = cat({tlv(0x06, hex("06022B1E")), tlv(0x30, tlv(0x04, hex("5031"))),
                                     tlv(0xA0, tlv(0x04, hex("5032"))), tlv(0xA1, tlv(0x04, hex("5033")))});
    return tlv(
        0x61, cat({tlv(0x4F, sscdAid()), tlv(0x50, ascii("SSCD")), tlv(0x51, sscdDfName()), tlv(0x73, discretionary)}));
}

Bytes odf()
{
    auto path = [](uint8_t tag, const char* fid, const Bytes& indexAndLength) {
        return tlv(tag, tlv(0x30, cat({tlv(0x04, hex(fid)), indexAndLength})));
    };
    // One area of 0x200 bytes within a directory file. The starts 0x000, 0x200 and 0x400 fill the
    // 0x600 bytes the constructor reserves for each. Index 0 is written as the single byte 00, the
    // others as two bytes, so 0x200 becomes 02 00.
    auto area = [](uint16_t index) {
        const Bytes i = index == 0 ? Bytes{0x00} : Bytes{static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        return cat({tlv(0x02, i), tlv(0x80, hex("0200"))});
    };
    Bytes out;
    for (const char* file : {"5201", "5211", "5221"})
        out = cat({out, path(0xA0, file, area(0x000)), path(0xA1, file, area(0x200)), path(0xA4, file, area(0x400))});
    // These three paths have no index and length, so they stand for whole files.
    return cat({out, path(0xA8, "5101", {}), path(0xA7, "5102", {}), path(0xA3, "5103", {})});
}

Bytes aodf()
{
    struct Pin {
        const char* label;
        uint8_t flags;
        bool protectedByPuk;
        uint8_t id;
        const char* pinFlags;
        uint8_t minLength;
        uint8_t reference;
    };
    // The minimum lengths 8, 8, 4, 4 and 6 match those given to addPin in the constructor; a host
    // that reads this file would otherwise be told a length the card doesn't go by.
    const Pin pins[] = {
        {"PUK", 0x80, false, 0x01, "041A10", 8, 0x14},
        {"PIN - Admin", 0x80, false, 0x02, "041910", 8, 0x0C},
        {"PIN Auth", 0xC0, true, 0x03, "040810", 4, 0x01},
        {"PIN Non-Qualified", 0xC0, true, 0x04, "040810", 4, 0x03},
        {"PIN Qualified", 0xC0, true, 0x05, "040810", 6, 0x05},
    };
    Bytes out;
    for (const Pin& p : pins) {
        Bytes common = cat({tlv(0x0C, ascii(p.label)), tlv(0x03, {0x06, p.flags})});
        // 01 is the id of the PUK entry above, which ties the user PIN to the PUK.
        if (p.protectedByPuk) common = cat({common, tlv(0x04, {0x01})});
        const Bytes attributes =
            cat({tlv(0x03, hex(p.pinFlags)), tlv(0x0A, {0x01}), tlv(0x02, {p.minLength}), tlv(0x02, {8}),
                 tlv(0x02, {8}), tlv(0xA0, tlv(0x02, {p.reference})), tlv(0x18, ascii("20231111140000Z")),
                 tlv(0x30, tlv(0xA1, cat({tlv(0x4F, sscdAid()), tlv(0x04, {})})))});
        out = cat(
            {out, tlv(0x30, cat({tlv(0x30, common), tlv(0x30, tlv(0x04, {p.id})), tlv(0xA1, tlv(0x30, attributes))}))});
    }
    return out;
}

Bytes skdf()
{
    const Bytes common = cat({tlv(0x0C, ascii("Admin Symmetric Key")), tlv(0x03, {0x06, 0x80})});
    const Bytes key =
        cat({tlv(0x04, ascii("KelAdminAES256")), tlv(0x03, {0x06, 0xCC, 0x00}), tlv(0x01, {0x00}), tlv(0x02, {0x0D})});
    return tlv(0x30, cat({tlv(0x30, common), tlv(0x30, key), tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, {}))))}));
}

}  // namespace

Config configFromText(const std::string& text)
{
    Config config;
    forEachSetting(text, "zarn", [&config](const std::string& key, const std::string& value) {
        // Text settings are stored through member pointers, so a new one needs just a row here.
        // The numeric ones and the flag are handled below.
        static const std::pair<const char*, std::string Config::*> secrets[] = {
            {"can", &Config::can},
            {"pin-auth", &Config::pinAuth},
            {"pin-nq", &Config::pinNonQualified},
            {"pin-q", &Config::pinQualified},
            {"puk", &Config::puk},
            {"admin", &Config::adminPin},
            {"activation", &Config::activationCode},
        };
        bool known = false;
        for (const auto& s : secrets)
            if (key == s.first) {
                config.*s.second = value;
                known = true;
            }
        if (known) return;
        // std::stoi throws when the value doesn't start with a number. A value of 1 for "new"
        // clears activated, so the constructor leaves out the three user PINs and they have to
        // come through createPin. An unknown key throws, so a misspelt setting doesn't pass
        // unnoticed.
        if (key == "cipher")
            config.paceCipher = std::stoi(value);
        else if (key == "domain")
            config.paceDomain = std::stoi(value);
        else if (key == "new")
            config.activated = value != "1";
        else
            throw std::invalid_argument("zarn: unknown setting '" + key + "'");
    });
    return config;
}

Config configFromEnvironment()
{
    return configFromText(settingsFromEnvironment("KELVANOR_VCARD_ZARN"));
}

// ---------------------------------------------------------------------------------------------

struct ZarnCard::Impl {
    // Back pointers that own nothing: the constructor sets them to the card and to the handler
    // that holds this Impl.
    VirtualCard* card = nullptr;
    ZarnCard* owner = nullptr;
    std::shared_ptr<vcard_pace::PaceChip> chip;
    // Kept so that onReset can hand the same channel to the card again.
    std::shared_ptr<SecureChannel> channel;
    ChannelVerdict verdict;  // what the channel made of the command in hand
    ProtectedChain chain;    // protected chain pieces so far, unwrapped
    // Low four bits of the key chosen by the last MSE for signing and for deciphering. 0 means
    // none, and securityOperation refuses it because it lies in no DF's range.
    uint8_t signKeyRef = 0, decipherKeyRef = 0;

    // A refusal planned by a test. It stays armed until it fires or is cancelled, and it fires
    // once.
    struct Refusal {
        bool armed = false, counting = false;
        uint8_t fromIns = 0;
        unsigned n = 0, seen = 0;
        uint16_t sw = 0;
    } refusal;

    // The scripted refusal, when this protected command is the one.
    std::optional<Bytes> scriptedRefusal(const Command& c)
    {
        if (!refusal.armed) return std::nullopt;
        // Counting starts with the first command that has fromIns and then takes in every
        // protected command, whatever its instruction. With fromIns 22 and n 3, the 22 is number
        // one, the next command number two, and the one after that is refused. An n of 0 or 1
        // refuses the 22 itself. A chained command counts once, since handle joins the pieces
        // first.
        if (!refusal.counting && c.ins != refusal.fromIns) return std::nullopt;
        refusal.counting = true;
        if (++refusal.seen < refusal.n) return std::nullopt;
        refusal.armed = false;
        return answer(refusal.sw);
    }

    // Ends the secure-messaging session: the chip forgets its keys and the card the PINs
    // verified and the security environment set inside it.
    void endSession()
    {
        chip->closeChannel();
        owner->objects_->onReset();
        chain.reset();
        signKeyRef = decipherKeyRef = 0;
    }

    const KeyDf* currentKeyDf() const
    {
        File* df = card->currentDF();
        if (!df) return nullptr;
        // The file number alone isn't enough: the DF must also lie directly under the SSCD DF.
        // Anywhere else the result is null and key commands are refused.
        for (const KeyDf& k : keyDfs())
            if (df->fid == k.df && df->parent() && df->parent()->fid == SSCD_DF) return &k;
        return nullptr;
    }

    Bytes select(const Command& c)
    {
        // The file system knows the DF by its name only, so a SELECT by the announced AID is
        // rewritten to that name. Other selections go through as they are.
        if (c.p1 == 0x04 && c.data == sscdAid()) {
            Command alias = c;
            alias.data = sscdDfName();
            return card->executeBuiltin(alias);
        }
        return card->executeBuiltin(c);
    }

    Bytes objectsOrBuiltin(const Command& c)
    {
        // The object handler has the first say; an empty result means the command isn't its own
        // and goes to the built-in commands.
        if (auto a = owner->objects_->handle(*card, c)) return *a;
        return card->executeBuiltin(c);
    }

    Bytes plainCommand(const Command& c)
    {
        // Without a session only SELECT, the two READ BINARY forms and GET RESPONSE get through.
        // The read rules of the files still apply, so a file that requires the "sm" flag stays
        // closed here.
        switch (c.ins) {
            case 0xA4: return select(c);
            case 0xB0:
            case 0xB1:
            case 0xC0: return card->executeBuiltin(c);
            default: return answer(SW_SECURITY_STATUS);
        }
    }

    Bytes createPin(Command c)
    {
        // P2 may come with or without the high bit: 01 and 81 both mean 81. The command is taken
        // by value because the full reference is written back into it for the object handler.
        const uint8_t ref = static_cast<uint8_t>(c.p2 | 0x80);
        if (ref != PIN_AUTH && ref != PIN_NON_QUALIFIED && ref != PIN_QUALIFIED) return answer(SW_INCORRECT_P1P2);
        if (!owner->objects_->verified(PIN_ACTIVATION)) return answer(SW_SECURITY_STATUS);
        c.p2 = ref;
        Bytes a = objectsOrBuiltin(c);
        // The PUK is linked only after the PIN has really been created, so a refused command
        // changes nothing.
        if (statusWord(a) == SW_OK) owner->objects_->setResetBy(ref, PUK);
        return a;
    }

    Bytes keyCommand(const Command& c, uint8_t ref)
    {
        const KeyDf* df = currentKeyDf();
        // The current DF decides which keys can be reached, so the terminal has to select it
        // first. Only the low four bits count: 83 is key 3 and passes in DF1A (2 to 3), but not in
        // DF0A (1 to 1).
        if (!df || (ref & 0x0F) < df->firstRef || (ref & 0x0F) > df->lastRef) return answer(SW_DATA_NOT_FOUND);
        return objectsOrBuiltin(c);
    }

    Bytes securityOperation(const Command& c, uint8_t ref)
    {
        const KeyDf* df = currentKeyDf();
        if (!df || ref < df->firstRef || ref > df->lastRef) return answer(SW_CONDITIONS_NOT_SATISFIED);
        // The header is looked up under class 90 and, if there is none, under 92. The PIN its
        // access rule names takes precedence; without a usable rule the PIN of the DF must have
        // been verified.
        Bytes header = owner->objects_->objectHeader(0x90, ref);
        if (header.empty()) header = owner->objects_->objectHeader(0x92, ref);
        const uint8_t pin = pinOfRules(header).value_or(df->pin);
        if (!owner->objects_->verified(pin)) return answer(SW_SECURITY_STATUS);
        return objectsOrBuiltin(c);
    }

    Bytes protectedCommandAnswer(const Command& c)
    {
        if (c.ins == 0xA4) return select(c);
        // Has to come before the key test: class 81 is no key class, so the command would
        // otherwise reach the object handler without the activation check in createPin.
        if (c.ins == 0xE1 && c.p1 == 0x81) return createPin(c);
        // Two instructions serve more than keys: E1 counts only with a key class, and CB only with
        // P1 P2 3F FF. The others count whenever addressedKey finds a reference.
        if (auto key = addressedKey(c);
            key && (c.ins != 0xE1 || isKeyClass(key->first)) && (c.ins != 0xCB || (c.p1 == 0x3F && c.p2 == 0xFF)))
            return keyCommand(c, key->second);
        if (c.ins == 0x22 && (c.p2 == 0xB6 || c.p2 == 0xB8)) {
            auto ref = valueOf(c.data, {0x84});
            if (!ref || ref->size() != 1) return answer(SW_WRONG_DATA);
            Bytes a = keyCommand(c, (*ref)[0] & 0x0F);
            // A failed MSE sets the reference to 0, so a later operation can't go on with the key
            // chosen before it.
            uint8_t& kept = c.p2 == 0xB6 ? signKeyRef : decipherKeyRef;
            kept = statusWord(a) == SW_OK ? ((*ref)[0] & 0x0F) : 0;
            return a;
        }
        if (c.ins == 0x2A && c.p1 == 0x9E && c.p2 == 0x9A) return securityOperation(c, signKeyRef);
        if (c.ins == 0x2A && c.p1 == 0x80 && c.p2 == 0x86) return securityOperation(c, decipherKeyRef);
        return objectsOrBuiltin(c);
    }
};

namespace {

// Sits between the card and the chip's PACE session. It holds a bare pointer to Impl, which must
// therefore live as long as the channel is used.
class ZarnChannel : public SecureChannel {
public:
    explicit ZarnChannel(ZarnCard::Impl* impl) : impl(impl) {}

    // Refusals go to the card's handler through the verdict.
    std::variant<Unwrapped, Bytes> unwrap(VirtualCard&, const Command& received) override
    {
        // Cleared first, so that nothing from the previous command reaches handle.
        impl->verdict.clear();
        if (!arrivesProtected(received)) {
            // A plain command ends an open session, with its verified PINs and chosen keys, and is
            // then handled as plain.
            if (impl->chip->channelOpen()) impl->endSession();
            return Unwrapped{received, false};
        }
        if (!impl->chip->channelOpen()) return refuse(received, SW_SM_DATA_INCORRECT);
        Bytes plain, error;
        if (!impl->chip->unwrap(received.encode(), plain, error))
            return refuse(received,
                          error.size() == 2 ? statusWord(error) : static_cast<uint16_t>(SW_SM_DATA_INCORRECT));
        auto command = Command::parse(plain);
        if (!command) return refuse(received, SW_SM_DATA_INCORRECT);
        // The protected answer carries the data whether or not the plain command had an Le.
        if (!command->hasLe && command->ins != 0xB0 && command->ins != 0xB1) {
            // READ BINARY is left out of this because its Le sets how many bytes are read. Other
            // commands ask for the largest extended length, so their data isn't cut.
            command->hasLe = true;
            command->ne = 65536;
            command->extended = true;
        }
        // Set only after both the unwrapping and the parsing have worked; handle grants the
        // protected commands on this flag alone.
        impl->verdict.protectedCommand = true;
        return Unwrapped{*command, true};
    }

    Bytes wrap(VirtualCard&, const Command&, const Bytes& answer) override
    {
        Bytes wrapped = impl->chip->wrap(answer);
        // The chip can close its channel while wrapping. The PINs, chain and key references then
        // have to go as well, or they would outlive the session.
        if (!impl->chip->channelOpen()) impl->endSession();
        return wrapped;
    }

private:
    // The command is still passed on, marked as unprotected; handle finds the stored status word
    // in the verdict and answers with it before it looks at the command.
    Unwrapped refuse(const Command& received, uint16_t sw)
    {
        impl->endSession();
        impl->verdict.refusal = sw;
        return Unwrapped{received, false};
    }

    ZarnCard::Impl* impl;
};

}  // namespace

ZarnCard::ZarnCard(VirtualCard& card, Config config)
    : config_(std::move(config)),
      contactless_(card.model() == "KELVANOR_TOVU_CL"),
      objects_(std::make_shared<chipdoc::ChipDocHandler>()),
      impl_(std::make_unique<Impl>())
{
    vcard_pace::ChipConfig pace;
    pace.cipher = config_.paceCipher;
    pace.domain = config_.paceDomain;
    // The index is the PACE password reference, 2 for the CAN.
    pace.secrets[2] = config_.can;
    impl_->card = &card;
    impl_->owner = this;
    impl_->chip = std::make_shared<vcard_pace::PaceChip>(pace);
    impl_->channel = std::make_shared<ZarnChannel>(impl_.get());

    FileSystem& fs = card.fs();
    fs.mf().name = rootDfName();
    File& canFile = fs.addEF("3F00/2F02", tlv(0x80, ascii(config_.can)));
    // This file holds the CAN itself. On the contactless model a plain read would hand out the
    // very password that PACE asks for.
    if (contactless_) canFile.readRule = never();
    fs.addEF("3F00/2F03", tlv(0x80, config_.serial));
    // Built by the chip from the same cipher and domain settings it runs PACE with. It isn't put
    // under the "sm" rule, because a terminal reads it before there is a session.
    fs.addEF("3F00/011C", impl_->chip->cardAccess());

    const AccessRule sm = requireFlag("sm");
    fs.addDF("3F00/5000", sscdDfName());
    // Reading, updating and deleting all need a command that came through secure messaging.
    auto protect = [&](File& f) {
        f.readRule = sm;
        f.updateRule = sm;
        f.deleteRule = sm;
    };
    fs.addEF("3F00/2F00", efDir());
    protect(fs.addEF("3F00/5000/5031", odf()));
    protect(fs.addEF("3F00/5000/5032", tokenInfo(config_)));
    protect(fs.addEF("3F00/5000/5101", aodf()));
    protect(fs.addEF("3F00/5000/5102", {}));
    protect(fs.addEF("3F00/5000/5103", skdf()));
    // Writes four upper-case hex digits, highest first, so 0xDF0A becomes "DF0A" as the paths need
    // it.
    auto hexFid = [](uint16_t fid) {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        for (int shift = 12; shift >= 0; shift -= 4) s.push_back(digits[(fid >> shift) & 0x0F]);
        return s;
    };
    for (const KeyDf& k : keyDfs()) {
        fs.addDF("3F00/5000/" + hexFid(k.df));
        protect(fs.addEF("3F00/5000/" + hexFid(k.directory), {}, 0x600));
        protect(fs.addEF("3F00/5000/" + hexFid(k.certFile), {}, 0x1000));
    }

    constexpr uint8_t NOBODY = 0xFF;  // no PIN may reset this one
    objects_->addPin(PUK, config_.puk, config_.pukTries, NOBODY, 8, 8);
    objects_->addPin(PIN_ADMIN, config_.adminPin, config_.pinTries, NOBODY, 8, 8);
    objects_->addPin(PIN_ACTIVATION, config_.activationCode, config_.pinTries, NOBODY, 6, 6);
    // A card that isn't activated starts without the user PINs; createPin adds them once the
    // activation code has been verified.
    if (config_.activated) {
        objects_->addPin(PIN_AUTH, config_.pinAuth, config_.pinTries, PUK, 4, 8);
        objects_->addPin(PIN_NON_QUALIFIED, config_.pinNonQualified, config_.pinTries, PUK, 4, 8);
        objects_->addPin(PIN_QUALIFIED, config_.pinQualified, config_.pinTries, PUK, 6, 8);
    }
}

ZarnCard::~ZarnCard() = default;

std::optional<Bytes> ZarnCard::handle(VirtualCard& card, const Command& received)
{
    Impl& s = *impl_;
    // A refusal from the channel comes first, so a command that failed to unwrap reaches none of
    // the branches below.
    if (auto refused = s.verdict.take(card)) return *refused;

    if (isPace(received)) {
        // PACE must start in plain; inside a session it is refused and the session stays as it is.
        if (s.verdict.protectedCommand) return answer(SW_CONDITIONS_NOT_SATISFIED);
        auto a = s.chip->handle(received.encode());
        if (a && s.chip->channelOpen()) objects_->onReset();  // a new session starts clean
        return a ? *a : answer(SW_WRONG_DATA);
    }
    if (!s.verdict.protectedCommand) {
        // A plain command breaks off a protected chain, and the pieces collected so far are
        // dropped.
        s.chain.reset();
        return s.plainCommand(received);
    }

    // Protected chains arrive piece by piece (each piece has its own MAC); join them here.
    auto whole = s.chain.add(received);
    // Holds either the answer to a single piece or, after the last one, the joined command.
    if (const Bytes* a = std::get_if<Bytes>(&whole)) return *a;
    if (auto refused = s.scriptedRefusal(std::get<Command>(whole))) return *refused;
    return s.protectedCommandAnswer(std::get<Command>(whole));
}

void ZarnCard::onReset()
{
    Impl& s = *impl_;
    s.endSession();
    s.verdict.clear();
    // The card drops its channel on every reset; the ZARN channel stays, it decides what a
    // command without a session means.
    s.card->setSecureChannel(s.channel);
}

bool ZarnCard::takesChainPieces(const Command& piece) const
{
    // Each General Authenticate piece has its own answer and each protected piece its own MAC, so
    // neither kind can be joined before it gets here.
    return piece.ins == 0x86 || arrivesProtected(piece);
}

bool ZarnCard::sessionOpen() const
{
    return impl_->chip->channelOpen();
}

int ZarnCard::paceRuns() const
{
    return impl_->chip->runs();
}

int ZarnCard::paceRefusals() const
{
    return impl_->chip->refusals();
}

void ZarnCard::refuseProtected(uint8_t fromIns, unsigned n, uint16_t sw)
{
    auto guard = impl_->card->lock();
    // Replaces any refusal planned earlier and starts the count afresh. The values follow the
    // field order of Refusal: armed, counting, fromIns, n, seen, sw.
    impl_->refusal = Impl::Refusal{true, false, fromIns, n, 0, sw};
}

bool ZarnCard::refusalPending() const
{
    auto guard = impl_->card->lock();
    return impl_->refusal.armed;
}

void ZarnCard::cancelRefusal()
{
    auto guard = impl_->card->lock();
    impl_->refusal.armed = false;
}

std::shared_ptr<ZarnCard> install(VirtualCard& card, const Config& config)
{
    // Checked before the card is touched, so a wrong model throws and leaves it unchanged.
    if (!isZarnModel(card.model()))
        throw std::invalid_argument(
            "the zarn extension plays KELVANOR_SARV_II, KELVANOR_TOVU and KELVANOR_TOVU_CL, not " + card.model());
    // Held from here to the end, because the constructor already changes the card's files, and
    // handler and channel have to appear together.
    auto guard = card.lock();
    auto zarn = std::make_shared<ZarnCard>(card, config);
    card.addHandler(zarn);
    card.setSecureChannel(zarn->impl_->channel);
    return zarn;
}

namespace {
// Registered during static initialisation under the name "zarn"; the environment is read only when
// the extension is applied to a card.
const ExtensionRegistrar registrar("zarn", [](VirtualCard& card) { install(card, configFromEnvironment()); });
}

}  // namespace vcard::zarn
