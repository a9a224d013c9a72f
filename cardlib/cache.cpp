#include "cache.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "Common/errors.h"
#include "commonstr.h"
#include "Common/trace.h"
#include "logger.h"

std::unique_ptr<MW_Queue> MW_Cache::queue;
bool MW_Cache::isInit = false;
bool MW_Cache::isEnable = true;
std::recursive_mutex MW_Cache::mutex;
std::chrono::milliseconds MW_Cache::timeout(MW_QueueObjC::kDefaultTimeoutMs);
long MW_Cache::queuePid = 0;

namespace {

MW_TRACE_SOURCE("cache", MW_ErrorDomain::Cache);
const char* const kChannel = "kelvanor_cache";
const char* const kListen = "kelvanor_core";

using Guard = std::lock_guard<std::recursive_mutex>;

bool validReader(const char* rid)
{
    return rid != nullptr && *rid != '\0';
}

// The item as it travels: upper-case hex of the key bytes, or the key itself when it
// is a plain name (letters, digits, "_"). False for anything else, so no key can
// change the framing of a request.
bool keyText(const SecureVector<unsigned char>& key, bool hexKey, std::string& out)
{
    out.clear();
    if (key.empty()) return false;
    if (hexKey) {
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned char b : key) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0F]);
        }
        return true;
    }
    for (unsigned char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

bool isCanItem(const std::string& key)
{
    return key == "CAN_TO_VERIFY" || key == "CAN_VERIFIED";
}

SecureVector<unsigned char> textKey(const char* text)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
    return out;
}

SecureVector<unsigned char> refKey(const char* prefix, unsigned char ref)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%i", prefix, static_cast<int>(ref));
    return textKey(text);
}

void appendRid(SecureVector<unsigned char>& body, const char* rid)
{
    MW_QueueCodec::appendTag(
        body, "rid", MW_QueueCodec::base64Encode(reinterpret_cast<const unsigned char*>(rid), std::strlen(rid)));
}

}  // namespace

bool MW_Cache::replyIsSuccess(const SecureVector<unsigned char>& reply)
{
    SecureVector<unsigned char> res;
    return MW_QueueCodec::tagValue(reply, "res", res) && res.size() == 1 && res[0] == '1';
}

int MW_Cache::readValueReply(const SecureVector<unsigned char>& reply, SecureVector<unsigned char>& value)
{
    value.clear();
    SecureVector<unsigned char> res, encoded;
    bool ok = MW_QueueCodec::tagValue(reply, "res", res) && res.size() == 1 && (res[0] == '0' || res[0] == '1');
    if (ok && res[0] == '0') return MW_CACHE_NOT_FOUND;
    ok = ok && MW_QueueCodec::tagValue(reply, "val", encoded) &&
         MW_QueueCodec::base64Decode(reinterpret_cast<const char*>(encoded.data()), encoded.size(), value);
    encoded.clear();
    if (!ok) {
        value.clear();
        return MW_CACHE_WRONG_RESPONSE;
    }
    return 0;
}

int MW_Cache::init()
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (queue) {
        MW_RETURN(MW_LOG_CACHE, 0);
    }
    queue.reset(new MW_Queue(kListen));
    queue->setReceiveTimeout(timeout);
    queuePid = static_cast<long>(getpid());
    isInit = true;
    MW_RETURN(MW_LOG_CACHE, 0);
}

bool MW_Cache::isDisable()
{
    Guard lock(mutex);
    if (sdkMode()) {
        MW_INFO(MW_LOG_CACHE, "cache is disabled in sdk");
        return true;
    }
    if (!isEnable) {
        MW_INFO(MW_LOG_CACHE, "cache is disabled");
        return true;
    }
    // A forked child cannot use its parent's bus connection; it makes its own queue.
    if (queue && queuePid != static_cast<long>(getpid())) {
        queue.reset();
        isInit = false;
    }
    if (!queue && init() != 0) return true;
    if (queue->isFailed()) {
        disableCache();
        MW_INFO(MW_LOG_CACHE, "cache is disabled");
        return true;
    }
    return false;
}

void MW_Cache::disableCache()
{
    Guard lock(mutex);
    isEnable = false;
    isInit = false;
}

int MW_Cache::tryEnableCache()
{
    Guard lock(mutex);
    if (isEnable) return 0;
    if (init() != 0) return MW_CACHE_DISABLED;
    isEnable = true;
    return 0;
}

void MW_Cache::setReplyTimeout(std::chrono::milliseconds value)
{
    Guard lock(mutex);
    timeout = value;
    if (queue) queue->setReceiveTimeout(value);
}

void MW_Cache::release()
{
    Guard lock(mutex);
    queue.reset();
    isInit = false;
    isEnable = true;
}

int MW_Cache::get(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char>& value, bool hexKey)
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (isDisable()) {
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_DISABLED);
    }
    value.clear();
    std::string item;
    if (!validReader(rid) || !keyText(key, hexKey, item)) {
        MW_FAIL(MW_CACHE_ERROR, "Invalid reader name or key");
    }
    const bool secret = isCanItem(item);
    SecureVector<unsigned char> body, reply;
    appendRid(body, rid);
    MW_QueueCodec::appendTag(body, "get", item);
    long r = queue->sendAndRecive(kChannel, body, reply);
    body.clear();
    if (r != 1) {
        int rv = r == -1 ? MW_CACHE_NO_REPLY : MW_CACHE_ERROR;
        MW_RETURN(MW_LOG_CACHE, rv);
    }
    if (MW_LoggerC::levelEnabled(MW_LOG_CACHE | MW_LOG_DETAIL)) {
        MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Search 'res' in: %s",
                secret ? "#" : MW_Bytes(reply).toPlainText().c_str());
    }
    int rv = readValueReply(reply, value);
    reply.clear();
    if (rv == MW_CACHE_NOT_FOUND) {
        MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Not found");
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_NOT_FOUND);
    }
    if (rv != 0) {
        MW_FAIL(MW_CACHE_WRONG_RESPONSE, "Wrong response ");
    }
    if (MW_LoggerC::levelEnabled(MW_LOG_CACHE | MW_LOG_DETAIL)) {
        MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Found, size %i, content:%s", static_cast<int>(value.size()),
                secret ? "#" : MW_Bytes(value).toPlainText().c_str());
    }
    MW_INFO(MW_LOG_CACHE | MW_LOG_DETAIL, "Succes ");
    MW_RETURN(MW_LOG_CACHE, 0);
}

int MW_Cache::set(const char* rid, SecureVector<unsigned char> key, SecureVector<unsigned char> value, bool hexKey)
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (isDisable()) {
        value.clear();
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_DISABLED);
    }
    std::string item;
    if (!validReader(rid) || !keyText(key, hexKey, item)) {
        value.clear();
        MW_FAIL(MW_CACHE_ERROR, "Invalid reader name or key");
    }
    if (value.size() > MW_QueueCodec::kMaxValueBytes) {
        // The service would refuse it, and its request would not fit the channel.
        const size_t length = value.size();
        value.clear();
        MW_FAIL(MW_CACHE_ERROR, "Value too large: %zu bytes", length);
    }
    SecureVector<unsigned char> body, reply;
    appendRid(body, rid);
    std::string encoded = MW_QueueCodec::base64Encode(value);
    value.clear();
    MW_QueueCodec::appendTag(body, ("set" + item).c_str(), encoded);
    mwSecureWipe(&encoded[0], encoded.size());
    long r = queue->sendAndRecive(kChannel, body, reply);
    body.clear();
    int rv = 0;
    if (r != 1) {
        rv = r == -1 ? MW_CACHE_NO_REPLY : MW_CACHE_ERROR;
    } else if (!replyIsSuccess(reply)) {
        rv = MW_CACHE_ERROR;
    }
    if (rv != 0) {
        MW_FAIL(rv, "SET FAILED");
    }
    MW_RETURN(MW_LOG_CACHE, 0);
}

// One exchange whose reply says only whether it worked; the caller traces the result.
int MW_Cache::simpleRequest(SecureVector<unsigned char> body)
{
    SecureVector<unsigned char> reply;
    long r = queue->sendAndRecive(kChannel, body, reply);
    return r == 1 && replyIsSuccess(reply) ? 0 : MW_CACHE_ERROR;
}

int MW_Cache::remove(const char* rid, SecureVector<unsigned char> key, bool hexKey)
{
    Guard lock(mutex);
    MW_CALL(MW_LOG_CACHE);
    if (isDisable()) {
        MW_RETURN(MW_LOG_CACHE, MW_CACHE_DISABLED);
    }
    std::string item;
    if (!validReader(rid) || !keyText(key, hexKey, item)) {
        MW_FAIL(MW_CACHE_ERROR, "Invalid reader name or key");
    }
    SecureVector<unsigned char> body;
    appendRid(body, rid);
    MW_QueueCodec::appendTag(body, "del", item);
    MW_RETURN(MW_LOG_CACHE, simpleRequest(body));
}

// clr, fail and notallow carry the reader name alone; the callers trace the result.
int MW_Cache::readerRequest(const char* rid, const char* tag)
{
    Guard lock(mutex);
    if (isDisable()) return MW_CACHE_DISABLED;
    if (!validReader(rid)) {
        MW_ERROR("Invalid reader name");
        return MW_CACHE_ERROR;
    }
    SecureVector<unsigned char> body;
    MW_QueueCodec::appendTag(
        body, tag, MW_QueueCodec::base64Encode(reinterpret_cast<const unsigned char*>(rid), std::strlen(rid)));
    return simpleRequest(body);
}

int MW_Cache::clear(const char* rid)
{
    MW_CALL(MW_LOG_CACHE);
    MW_RETURN(MW_LOG_CACHE, readerRequest(rid, "clr"));
}
int MW_Cache::connectionFailed(const char* rid)
{
    MW_CALL(MW_LOG_CACHE);
    MW_RETURN(MW_LOG_CACHE, readerRequest(rid, "fail"));
}
int MW_Cache::operationNotAllow(const char* rid)
{
    MW_CALL(MW_LOG_CACHE);
    MW_RETURN(MW_LOG_CACHE, readerRequest(rid, "notallow"));
}

int MW_Cache::exist(const char* rid, SecureVector<unsigned char> key, bool hexKey)
{
    SecureVector<unsigned char> value;
    int rv = get(rid, key, value, hexKey);
    value.clear();
    return rv;
}

int MW_Cache::getTriesLeft(const char* rid, unsigned char ref, unsigned long& tries)
{
    SecureVector<unsigned char> value;
    int rv = get(rid, refKey("TRIES", ref), value, false);
    tries = (rv == 0 && !value.empty()) ? value[0] : 0;
    return rv;
}

int MW_Cache::setTriesLeft(const char* rid, unsigned char ref, unsigned long tries)
{
    SecureVector<unsigned char> value{static_cast<unsigned char>(tries & 0xFF)};
    return set(rid, refKey("TRIES", ref), value, false);
}

int MW_Cache::removeTriesLeft(const char* rid, unsigned char ref)
{
    return remove(rid, refKey("TRIES", ref), false);
}

int MW_Cache::getActiveStatus(const char* rid, unsigned char ref, bool& active)
{
    SecureVector<unsigned char> value;
    int rv = get(rid, refKey("ACTIVE", ref), value, false);
    active = rv == 0 && !value.empty() && value[0] != 0;
    return rv;
}

int MW_Cache::setActiveStatus(const char* rid, unsigned char ref, bool active)
{
    SecureVector<unsigned char> value{static_cast<unsigned char>(active ? 1 : 0)};
    return set(rid, refKey("ACTIVE", ref), value, false);
}

int MW_Cache::removeActiveStatus(const char* rid, unsigned char ref)
{
    return remove(rid, refKey("ACTIVE", ref), false);
}

int MW_Cache::existPassword(const char* rid, bool toVerify)
{
    return exist(rid, textKey(toVerify ? "CAN_TO_VERIFY" : "CAN_VERIFIED"), false);
}

int MW_Cache::removePassword(const char* rid, bool toVerify)
{
    return remove(rid, textKey(toVerify ? "CAN_TO_VERIFY" : "CAN_VERIFIED"), false);
}

int MW_Cache::cardIsReadByTheMonitor(const char* rid)
{
    return exist(rid, textKey("CARD_IS_READ"), false);
}
