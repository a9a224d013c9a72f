/*
 * Plays the service side of the encrypted cache protocol inside a test process, with switches that
 * make it stay silent, refuse, delay or spoil its answers. A request arrives in onRequest, which
 * unwraps the JSON and Base64 envelope and passes it on: one with A agrees on a session key, one
 * with msg and req is decrypted with that key, run against an in-memory store by serve and sealed
 * again for reply. A setup under the same encID therefore has to come before an exchange. Store,
 * sessions, switches and logs share one mutex, which is not recursive and is released before
 * anything is posted.
 */
#include "cache_service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <cctype>

namespace nt = kelvanor::notify;

namespace {

using Bytes = std::vector<unsigned char>;

std::string b64encode(const std::string& in)
{
    // Four characters for each started group of three bytes, plus one for the zero byte
    // EVP_EncodeBlock appends. Five bytes give 4 * 2 + 1 = 9, of which the resize below keeps 8.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Strict on purpose of the format: whole groups of four, at most two "=" and those at the end. out
// is empty after a failure, and empty input decodes to empty output.
bool b64decode(const std::string& in, std::string& out)
{
    out.clear();
    if (in.empty()) return true;
    if (in.size() % 4 != 0) return false;
    // With nothing but "=" the search finds no position and adding 1 wraps to 0, so "====" counts
    // as four padding characters and is refused below.
    size_t body = in.find_last_not_of('=') + 1;
    if (in.size() - body > 2) return false;
    // EVP_DecodeBlock trims white space around its input, so the alphabet is checked here first.
    // An "=" in the middle fails here too.
    for (size_t i = 0; i < body; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(in[i])) && in[i] != '+' && in[i] != '/') return false;
    }
    std::string buf(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&buf[0]),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return false;
    size_t pad = in.size() - in.find_last_not_of('=') - 1;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives n = 3, and taking off the
    // 2 padding characters leaves the one real byte.
    buf.resize(static_cast<size_t>(n) - pad);
    out = buf;
    return true;
}

std::string str(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}
Bytes bytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// "<name>value</name>" fields one after the other; false on anything else.
bool parseTags(const std::string& text, std::vector<std::pair<std::string, std::string>>& fields)
{
    // Empty text is valid and gives no fields.
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '<') return false;
        size_t close = text.find('>', pos);
        if (close == std::string::npos) return false;
        std::string name = text.substr(pos + 1, close - pos - 1);
        if (name.empty() || name[0] == '/') return false;
        std::string end = "</" + name + ">";
        // The value runs to the first matching end tag, so a field may contain other tags but not
        // one of its own name.
        size_t stop = text.find(end, close + 1);
        if (stop == std::string::npos) return false;
        // Order and duplicates are kept: onRequest needs to see which field came first, and serve
        // carries out commands in sequence.
        fields.emplace_back(name, text.substr(close + 1, stop - close - 1));
        pos = stop + end.size();
    }
    return true;
}

// Escapes just the quote and the backslash. That is enough for what is passed here, Base64 text
// and decimal numbers; text with control characters would need more.
std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// With these deleters the early returns in agree need no cleanup of their own.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Our half of an X25519 agreement with the peer's value A: B and SHA-256 of the 32-byte
// shared secret. False when A is not a 32-byte value or the secret would be all zeros.
bool agree(const std::string& a, Bytes& b, Bytes& key)
{
    if (a.size() != 32) return false;
    // Taken in raw (OpenSSL's key generation wants room in the secure heap, which a test
    // of this process may have filled).
    Bytes priv(32);
    if (RAND_bytes(priv.data(), 32) != 1) return false;
    Pkey own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv.data(), priv.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr,
                                             reinterpret_cast<const unsigned char*>(a.data()), a.size()));
    b.assign(32, 0);
    size_t len = b.size();
    if (!own || !peer || EVP_PKEY_get_raw_public_key(own.get(), b.data(), &len) != 1 || len != 32) return false;
    PkeyCtx derive(EVP_PKEY_CTX_new(own.get(), nullptr));
    Bytes secret(32);
    // len goes in as the room in the buffer and comes back as the length written, so it is set
    // again before the call and compared with 32 after it.
    len = secret.size();
    if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 || EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(derive.get(), secret.data(), &len) <= 0 || len != 32)
        return false;
    key.assign(32, 0);
    unsigned int mdLen = 0;
    // The session key is the hash; the raw shared secret stays in this function.
    return EVP_Digest(secret.data(), secret.size(), key.data(), &mdLen, EVP_sha256(), nullptr) == 1;
}

// The data authenticated with each message: id, request number in 8 big-endian bytes, direction.
// For id "ab", request 258 and 'Q' that is 61 62, 00 00 00 00 00 00 01 02, 51 in hex. A message
// sealed for one session, number or direction thus fails to open under another.
Bytes aad(const std::string& id, uint64_t request, char direction)
{
    Bytes out = bytes(id);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<unsigned char>(request >> (8 * i)));
    out.push_back(static_cast<unsigned char>(direction));
    return out;
}

// nonce (12) | ciphertext | tag (16)
bool gcm(bool encrypt, const Bytes& key, const Bytes& ad, const Bytes& in, Bytes& out)
{
    // Seals or opens one message with AES-256-GCM. out is assigned only at the very end, so a
    // failure leaves it as it was and unauthenticated plaintext never reaches the caller.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes nonce(12);
    const unsigned char* data = in.data();
    size_t dataLen = in.size();
    if (encrypt) {
        RAND_bytes(nonce.data(), 12);
    } else {
        // 28 is nonce plus tag. Anything shorter would make dataLen wrap around below; exactly 28
        // bytes is an empty text.
        if (in.size() < 28) return false;
        std::copy(in.begin(), in.begin() + 12, nonce.begin());
        data += 12;
        dataLen -= 28;
    }
    int n = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    Bytes body(dataLen + 16);
    if (EVP_CipherUpdate(ctx.get(), body.data(), &n, data, static_cast<int>(dataLen)) != 1) return false;
    body.resize(static_cast<size_t>(n));
    // The expected tag has to be set before EVP_CipherFinal_ex, which is the call that compares
    // it.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                        const_cast<unsigned char*>(in.data() + in.size() - 16)) != 1)
        return false;
    unsigned char tail[16];
    if (EVP_CipherFinal_ex(ctx.get(), tail, &n) != 1) return false;
    if (encrypt) {
        unsigned char tag[16];
        // The tag exists only once the final step is done.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return false;
        out = nonce;
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), tag, tag + 16);
    } else {
        out = body;
    }
    return true;
}

}  // namespace

TestCacheService::TestCacheService(bool ownName) : ownName_(ownName)
{
    // While another process owns the channel's name this service does not serve.
    if (ownName_) owned_ = nt::requestName(nt::ownerBusName("kelvanor_cache"));
    // Without ownName the service observes the channel regardless of who owns its name.
    if (!ownName_ || owned_)
        token_ = nt::observe("kelvanor_cache", [this](const nt::Notification& n) { onRequest(n); });
}

// Gives up the name but goes on observing. Clearing owned_ keeps the destructor from releasing the
// name a second time.
void TestCacheService::releaseChannelName()
{
    if (owned_) nt::releaseName(nt::ownerBusName("kelvanor_cache"));
    owned_ = false;
}

TestCacheService::~TestCacheService()
{
    // The observers' callbacks capture this, so they are removed before the members go away.
    nt::remove(token_);
    nt::remove(releaseToken_);
    if (owned_) nt::releaseName(nt::ownerBusName("kelvanor_cache"));
}

// A silent service drops setups and exchanges without counting or logging them, though lastSender
// is still updated.
void TestCacheService::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}
// A refused setup is answered with res 0 and still counts in setups().
void TestCacheService::setRefuseSetup(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refuseSetup_ = refuse;
}
// Replaces the B that is sent while the session keeps the key really agreed on; an empty vector
// goes back to the real value.
void TestCacheService::setSetupPublicValue(const std::vector<unsigned char>& b)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setupB_ = b;
}
// Holds for one exchange: the next one that gets past the session check uses it up.
void TestCacheService::tamperNextReply(Tamper how)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tamper_ = how;
}
void TestCacheService::forgetSessions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
}
// A flag marks the override, not the text, so that an empty body can be sent as well.
void TestCacheService::overrideNextBody(const std::string& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    override_ = true;
    overrideBody_ = body;
}
void TestCacheService::holdRepliesUntil(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdName_ = name;
    }
    // Done outside the lock, and the old observer goes first so that two names never release
    // replies at once. An empty name ends the holding for new replies; those already held stay
    // until another name is observed.
    nt::remove(releaseToken_);
    releaseToken_ = name.empty() ? 0 : nt::observe(name, [this](const nt::Notification& n) { onRelease(n); });
}
void TestCacheService::setAnswerBlindly(bool blind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    blind_ = blind;
}
void TestCacheService::announceReplies(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    announceName_ = name;
}

std::string TestCacheService::cutReader(const std::string& reader)
{
    // Cuts to 64 characters before trimming, so leading blanks use up part of the 64: two blanks
    // and 70 letters leave 62 letters. A name of blanks alone becomes empty.
    std::string r = reader.substr(0, 64);
    const char* ws = " \t\r\n\v\f";
    size_t first = r.find_first_not_of(ws);
    if (first == std::string::npos) return "";
    return r.substr(first, r.find_last_not_of(ws) - first + 1);
}

std::string TestCacheService::entryKey(const std::string& reader, const std::string& item)
{
    return cutReader(reader) + ":" + item;
}

void TestCacheService::put(const std::string& reader, const std::string& item, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Goes straight to the store, past the size limits and side effects of storeSet and without a
    // trace entry.
    store_[entryKey(reader, item)] = value;
}
bool TestCacheService::has(const std::string& reader, const std::string& item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return store_.count(entryKey(reader, item)) != 0;
}
std::string TestCacheService::value(const std::string& reader, const std::string& item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = store_.find(entryKey(reader, item));
    // A missing entry and an empty value look the same here; has() tells them apart.
    return it == store_.end() ? std::string() : it->second;
}
void TestCacheService::forget(const std::string& reader, const std::string& item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_.erase(entryKey(reader, item));
}
std::vector<std::string> TestCacheService::readersWith(const std::string& item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    const std::string tail = ":" + item;
    for (const auto& entry : store_) {
        const std::string& key = entry.first;
        // Compares the end of the key, so for item "x" the key "R1:x" yields "R1". The size must
        // be strictly greater, which leaves out entries stored under an empty reader name.
        if (key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0)
            out.push_back(key.substr(0, key.size() - tail.size()));
    }
    return out;
}
size_t TestCacheService::entries()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return store_.size();
}
std::vector<std::string> TestCacheService::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
std::vector<std::string> TestCacheService::trace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}
std::vector<std::string> TestCacheService::notices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
}
std::string TestCacheService::lastSender()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSender_;
}

int TestCacheService::setups()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return setups_;
}
int TestCacheService::replies()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
}
bool TestCacheService::waitReplies(int count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // count is the total since the service was created, not since this call, and includes held
    // replies. Gives false when ten seconds pass first.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_ >= count; });
}

void TestCacheService::onRequest(const nt::Notification& n)
{
    static const std::string head = "{\"xml\":\"BASE64", tail = "\"}";
    const std::string& t = n.text;
    std::string payload;
    // The length is checked first, so head and tail cannot overlap and the subtraction below
    // cannot wrap.
    if (t.size() < head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0 ||
        !b64decode(t.substr(head.size(), t.size() - head.size() - tail.size()), payload))
        return;
    std::vector<std::pair<std::string, std::string>> list;
    // The sender's channel must come first. It is taken as plain text and becomes the channel the
    // answer is posted to.
    if (!parseTags(payload, list) || list.empty() || list[0].first != "from") return;
    std::map<std::string, std::string> fields;
    for (size_t i = 1; i < list.size(); ++i) {
        std::string decoded;
        // req is plain decimal text while the other fields are Base64; one that does not decode
        // drops the whole request. Of a repeated field the last one counts.
        if (list[i].first == "req") {
            fields[list[i].first] = list[i].second;
        } else if (b64decode(list[i].second, decoded)) {
            fields[list[i].first] = decoded;
        } else {
            return;
        }
    }
    // Both handlers read encID with at(), which would throw without this check.
    if (fields.count("encID") == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastSender_ = n.sender;
    }
    if (fields.count("A") != 0) {
        handleSetup(list[0].second, fields);
    } else if (fields.count("msg") != 0 && fields.count("req") != 0) {
        handleExchange(list[0].second, fields);
    }
}

void TestCacheService::onRelease(const nt::Notification&)
{
    std::vector<Held> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_.empty()) {
            // A release that comes before its reply is saved up, and reply() spends it, so the
            // order in which the two arrive does not matter.
            ++releases_;
            return;
        }
        // One notification frees one reply, the oldest.
        out.push_back(held_.front());
        held_.erase(held_.begin());
    }
    for (auto& h : out) nt::post(h.channel, h.json);
}

void TestCacheService::reply(const std::string& channel, const std::string& json)
{
    bool now = true;
    std::string announce;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holdName_.empty()) {
            if (releases_ > 0) {
                --releases_;
            } else {
                held_.push_back({channel, json});
                now = false;
            }
        }
        // Held replies count too, so a test can wait for a reply to be ready before it releases
        // it. The announcement below is likewise posted for held ones.
        ++replies_;
        announce = announceName_;
    }
    if (now) nt::post(channel, json);
    if (!announce.empty()) nt::post(announce, "");
    cv_.notify_all();
}

void TestCacheService::handleSetup(const std::string& from, const std::map<std::string, std::string>& f)
{
    const std::string& id = f.at("encID");
    Bytes b, key;
    bool refuse;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked before the counter, so an ignored setup leaves setups() unchanged.
        if (silent_) return;
        ++setups_;
        refuse = refuseSetup_;
    }
    if (refuse || !agree(f.at("A"), b, key)) {
        reply(from, "{\"encID\":" + jsonString("BASE64" + b64encode(id)) + ",\"res\":\"0\"}");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second setup under the same id replaces the key and starts the request numbers over.
        // As numbers must exceed the last one, the first usable is 1.
        sessions_[id] = Session{key, 0};
        if (!setupB_.empty()) b = setupB_;
    }
    reply(from, "{\"B\":" + jsonString("BASE64" + b64encode(str(b))) +
                    ",\"encID\":" + jsonString("BASE64" + b64encode(id)) + "}");
}

void TestCacheService::handleExchange(const std::string& from, const std::map<std::string, std::string>& f)
{
    const std::string& id = f.at("encID");
    const std::string& reqText = f.at("req");
    // 19 digits reach at most 9999999999999999999, which fits in 64 bits, so stoull cannot throw.
    if (reqText.empty() || reqText.size() > 19 || reqText.find_first_not_of("0123456789") != std::string::npos) return;
    uint64_t req = std::stoull(reqText);
    Bytes key, plain;
    Tamper tamper;
    bool blindReply = false;
    bool overridden = false;
    std::string overrideBody;
    {
        // The lock spans the number check, the decryption and the update, so two requests with the
        // same number cannot both be accepted.
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_) return;
        auto it = sessions_.find(id);
        bool known = it != sessions_.end() && req > it->second.lastRequest;
        if (known) key = it->second.key;
        if (!known || !gcm(false, key, aad(id, req, 'Q'), bytes(f.at("msg")), plain)) {
            if (!blind_) return;
            blindReply = true;
            // An answer sealed with this filler key lets a test see whether the client turns down
            // a reply not made with its session's key.
            key.assign(32, 0x5A);
        } else {
            // Moved on only after the message has decrypted; one that fails does not use up its
            // number.
            it->second.lastRequest = req;
            requests_.push_back(str(plain));
        }
        tamper = tamper_;
        tamper_ = Tamper::None;
        // A blind answer leaves the override in place for the next real exchange.
        overridden = override_ && !blindReply;
        if (overridden) {
            override_ = false;
            overrideBody = overrideBody_;
        }
    }
    // Runs after the lock is released, because serve takes the same mutex itself.
    std::string body = overridden   ? overrideBody
                       : blindReply ? "<res>1</res><val>" + b64encode("rogue") + "</val>"
                                    : serve(str(plain));
    // An empty result from serve means no answer at all, whereas an empty override is sent.
    if (body.empty() && !overridden) return;
    uint64_t replyReq = tamper == Tamper::OtherRequestNumber ? req + 1000 : req;
    std::string replyId = id;
    if (tamper == Tamper::OtherEncId) replyId[0] = static_cast<char>(replyId[0] ^ 0x01);
    Bytes sealed;
    // Sealed with the true id and number even when replyId or replyReq was changed, so those two
    // cases send a label that disagrees with the authenticated data.
    if (!gcm(true, key, aad(id, req, 'R'), bytes(body), sealed)) return;
    // Follows the layout gcm writes: byte 0 is in the nonce, byte 12 is the first of the
    // ciphertext and the last byte belongs to the tag.
    if (tamper == Tamper::NonceByte) sealed[0] ^= 0x01;
    if (tamper == Tamper::CipherByte) sealed[12] ^= 0x01;
    if (tamper == Tamper::TagByte) sealed.back() ^= 0x80;
    std::string msg = "BASE64" + b64encode(str(sealed));
    // "*" is outside the Base64 alphabet; substr(6) drops the prefix so that it is not written
    // twice.
    if (tamper == Tamper::BadBase64) msg = "BASE64*" + msg.substr(6);
    reply(from, "{\"msg\":" + jsonString(msg) + ",\"req\":" + jsonString(std::to_string(replyReq)) +
                    ",\"encID\":" + jsonString("BASE64" + b64encode(replyId)) + "}");
}

bool TestCacheService::storeSet(const std::string& reader, const std::string& item, const std::string& value)
{
    // Refusing an empty value also makes value[0] below a valid read.
    if (value.size() > 30000 || value.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Storing an item whose name contains ACTIVE with a first byte of 0 also creates
    // CARD_NOT_ACTIVATED for that reader, unless it is there already.
    if (item.find("ACTIVE") != std::string::npos && value[0] == 0 &&
        store_.count(entryKey(reader, "CARD_NOT_ACTIVATED")) == 0)
        store_[entryKey(reader, "CARD_NOT_ACTIVATED")] = "true";
    store_[entryKey(reader, item)] = value;
    return true;
}

std::string TestCacheService::serve(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    if (!parseTags(body, fields)) return "";
    std::string reader, out;
    // A pass of its own for the reader, so rid may stand anywhere in the request, even after the
    // commands that use it.
    for (const auto& field : fields) {
        if (field.first == "rid" && !b64decode(field.second, reader)) return "";
    }
    bool written = true;  // the writes of one request: success when every one took
    // Commands run in order and each overwrites out, so the answer is that of the last one.
    // Unknown names are passed over.
    for (const auto& field : fields) {
        const std::string& name = field.first;
        const std::string& v = field.second;
        if (name == "get") {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = store_.find(entryKey(reader, v));
            out = it == store_.end() ? "<res>0</res>" : "<res>1</res><val>" + b64encode(it->second) + "</val>";
            trace_.push_back("get " + reader + " " + v + (it == store_.end() ? " miss" : " hit"));
        } else if (name.compare(0, 3, "set") == 0) {
            std::string value;
            // written comes last in the chain so that a write is still tried after an earlier one
            // failed. storeSet locks for itself, hence the lock for the trace is taken only
            // afterwards.
            written = b64decode(v, value) && storeSet(reader, name.substr(3), value) && written;
            out = written ? "<res>1</res>" : "<res>0</res>";
            std::lock_guard<std::mutex> lock(mutex_);
            trace_.push_back("set " + reader + " " + name.substr(3));
        } else if (name == "del") {
            std::lock_guard<std::mutex> lock(mutex_);
            store_.erase(entryKey(reader, v));
            trace_.push_back("del " + reader + " " + v);
            // Reports on the writes before it: after a failed set the answer is 0, although the
            // entry has been erased.
            out = written ? "<res>1</res>" : "<res>0</res>";
        } else if (name == "clr") {
            std::string r;
            if (!b64decode(v, r)) return "";
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = store_.begin(); it != store_.end();) {
                // Splits at the last colon, so a reader name may contain colons itself. The name
                // from the request is cut the same way as when it was stored.
                if (it->first.substr(0, it->first.rfind(':')) == cutReader(r))
                    it = store_.erase(it);
                else
                    ++it;
            }
            trace_.push_back("clr " + r);
            out = "<res>1</res>";
        } else if (name == "fail" || name == "notallow") {
            std::string r;
            if (!b64decode(v, r)) return "";
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.push_back(name + ":" + r);
            trace_.push_back(name + " " + r);
            out = "<res>1</res>";
        }
    }
    return out;
}
