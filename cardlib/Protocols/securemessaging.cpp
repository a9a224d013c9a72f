/*
 * Turns a plain card command into a protected one and a protected card answer back into a plain
 * one. smProtectAPDU encrypts the command data, wraps the expected length, computes a MAC over
 * header and objects, then replaces the command body with those objects. smFreeAPDU splits the
 * answer into objects, checks the MAC and only then decrypts, ending the session on failure. Both
 * directions share the session record: its counter feeds every MAC and, for AES, the initial value
 * of the cryptogram, so it must advance before either is computed.
 */
#include "Protocols/securemessaging.h"

#include "Common/trace.h"
#include "Protocols/smcrypto.h"

#include <cstring>

MW_TRACE_SOURCE("Protocols/securemessaging", MW_ErrorDomain::SecureMessaging);

using Buffer = SecureVector<unsigned char>;
using namespace MW_SCCrypto;

namespace {

// Tags of the data objects: 87 holds a cryptogram behind a padding indicator byte, 85 a bare
// cryptogram, 97 the expected length, 99 the status word and 8E the MAC.
constexpr uint8_t TAG_DO85 = 0x85;
constexpr uint8_t TAG_DO87 = 0x87;
constexpr uint8_t TAG_DO8E = 0x8E;
constexpr uint8_t TAG_DO97 = 0x97;
constexpr uint8_t TAG_DO99 = 0x99;

// Cipher 1 is 3DES with 8-byte blocks; the AES ciphers use 16. The value sets both the data
// padding and the size of the header block in the command MAC.
unsigned long blockSizeOf(const MW_SecureMessaging::sm_params* params)
{
    return params->cipher == 1 ? 8 : 16;
}

// Replaces the contents of `out` with n bytes from p, keeping its array when
// it is large enough.
void assignBytes(Buffer& out, const unsigned char* p, size_t n)
{
    // The old contents go first, so p must not point into `out`.
    out.resize(0);
    out.append(p, n);
}

// Appends tag, length and value of one data object.
void appendObject(Buffer& out, unsigned char tag, const Buffer& value)
{
    // Room for the tag and the longest length field: one count byte and eight length bytes for a
    // 64-bit size.
    unsigned char header[1 + 9];
    header[0] = tag;
    const size_t n = 1 + mwBerLength(value.size(), header + 1);
    out.append(header, n);
    out.append(value.data(), value.size());
}

// The session's keyed AES and CMAC contexts, or null when its keys do not
// fit its cipher.
SessionContexts* aesContexts(const MW_SecureMessaging::sm_params* params)
{
    // `contexts` is mutable, so it can be created here although the record is const. prepare runs
    // on every call with the record's current cipher and keys; the record keeps ownership of the
    // returned pointer.
    if (!params->contexts) params->contexts.reset(new SessionContexts);
    if (!params->contexts->prepare(params->cipher, params->encKey, params->macKey)) return nullptr;
    return params->contexts.get();
}

// AES-CBC of a cryptogram whose initial value is the current counter
// enciphered under K_ENC.
long aesCryptogram(const MW_SecureMessaging::sm_params* params, bool encrypt, const Buffer& in, Buffer& out)
{
    // The initial value depends on the counter as it stands now. The counter must therefore
    // already be advanced for this message, or the cryptogram will not match what the card
    // computes.
    SessionContexts* contexts = aesContexts(params);
    unsigned char iv[16];
    const int rc = contexts == nullptr ? -1 : contexts->counterIv(params->ssc, iv);
    const int c = rc != 0 ? rc : contexts->cbc(encrypt, iv, in.data(), in.size(), out);
    mwSecureWipe(iv, sizeof(iv));
    if (c != 0) MW_FAIL(MW_SM_ERROR_CRYPTO, "Function encrypt value failed | %i", c);
    return MW_SM_SUCCESS;
}

// Either MAC covers the counter in front of the data, so the caller advances it first. Pass pad as
// false only when the data already fills whole blocks.
long computeMac(const MW_SecureMessaging::sm_params* params, const Buffer& m, Buffer& mac, bool pad)
{
    if (params->cipher == 1) return MW_SecureMessaging::sm_module_ISO9797_mac_method3du(params, m, mac, pad);
    return MW_SecureMessaging::sm_module_ISO9797_cmac_method3du(params, m, mac, pad);
}

// A response that cannot be trusted ends the session.
long closeSession(MW_SecureMessaging::sm_params* params, long result)
{
    // Hands `result` back unchanged, so a caller can wipe the session and return its error in one
    // statement.
    params->wipeSession();
    return result;
}

// Gives the caller the card's raw status word with no data, for diagnosis; the error code returned
// beside it still marks the exchange as failed.
void passStatusWord(const MW_APDU& from, MW_APDU& to)
{
    to.clearResponseData();
    to.setSW1(from.SW1);
    to.setSW2(from.SW2);
}

}  // namespace

// The contexts are left out: they have a single owner, and the copy builds its own from the copied
// keys on first use. The counter is copied by value, so the two records advance independently
// afterwards.
MW_SecureMessaging::sm_params::sm_params(const sm_params& other)
    : macKey(other.macKey), encKey(other.encKey), ssc(other.ssc), cipher(other.cipher)
{
}

MW_SecureMessaging::sm_params& MW_SecureMessaging::sm_params::operator=(const sm_params& other)
{
    // Self-assignment must return early, otherwise the reset below would drop contexts that still
    // fit the keys.
    if (this == &other) return *this;
    macKey = other.macKey;
    encKey = other.encKey;
    ssc = other.ssc;
    cipher = other.cipher;
    // The old contexts were keyed for the replaced keys, so they are dropped and made again on the
    // next use.
    contexts.reset();
    return *this;
}

MW_SecureMessaging::sm_params::~sm_params()
{
    wipeSession();
}

// The contexts go together with the keys because they hold keyed state of their own. `cipher`
// stays as it was, so hasSession looks at the buffers and not at the cipher.
void MW_SecureMessaging::sm_params::wipeSession()
{
    wipe(macKey);
    wipe(encKey);
    wipe(ssc);
    contexts.reset();
}

bool MW_SecureMessaging::sm_params::hasSession() const
{
    return macKey.size() && encKey.size() && ssc.size();
}

MW_SecureMessaging::~MW_SecureMessaging() = default;

long MW_SecureMessaging::increment_ssc(sm_params* params)
{
    if (!params) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is null");
    if (params->ssc.size() == 0) MW_FAIL(MW_SM_ERROR_SSC_EMPTY, "SSC size is 0");
    // The counter is one big-endian number: the last byte is raised first and the loop goes on
    // only while a byte rolls over to 00. For example 01 FF becomes 02 00, and a counter of all FF
    // bytes becomes all 00.
    for (size_t i = params->ssc.size(); i-- > 0;) {
        params->ssc[i] = static_cast<unsigned char>(params->ssc[i] + 1);
        if (params->ssc[i] != 0) break;
    }
    return MW_SM_SUCCESS;
}

// Appends 80 and then 00 bytes up to a block boundary. At least one byte is always added, so the
// removal can find the end of the data without ambiguity; empty input is refused.
long MW_SecureMessaging::sm_module_ISO9797_pad_meth2_add(const Buffer& in, Buffer& out, unsigned long blockSize)
{
    if (in.size() == 0 || blockSize == 0) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Source is empty");
    // With 8-byte blocks, 5 bytes give 8 * (0 + 1) = 8, while 8 bytes give 8 * (1 + 1) = 16, a
    // whole extra block. The check below catches a product that wrapped around.
    const size_t target = blockSize * (in.size() / blockSize + 1);
    if (target <= in.size()) return MW_SM_ERROR_PADDING;
    // Built in a separate buffer so that `in` stays readable until the copy is done. The 00 bytes
    // after the 80 marker are not written here but expected from resize.
    Buffer padded;
    padded.resize(target);
    std::memcpy(padded.data(), in.data(), in.size());
    padded[in.size()] = 0x80;
    out = padded;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_pad_meth2_remove(Buffer& in, Buffer& out)
{
    if (in.size() == 0) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Source is empty");
    // Walks back over trailing 00 bytes to the 80 marker: 11 22 80 00 00 yields 11 22. Input made
    // only of 00 bytes reaches i == 0 and is refused, while a lone 80 followed by zeros yields
    // empty data.
    size_t i = in.size();
    while (i > 0 && in[i - 1] == 0x00) --i;
    if (i == 0 || in[i - 1] != 0x80) MW_FAIL(MW_SM_ERROR_PADDING, "Padding is malformed");
    out = slice(in, 0, i - 1);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_mac_method3du(const sm_params* params, const Buffer& data, Buffer& mac,
                                                         bool pad)
{
    // Two-key 3DES needs exactly 16 bytes of MAC key. An empty counter means there is no session.
    if (!params || params->macKey.size() != 16 || data.size() == 0 || params->ssc.size() == 0)
        MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is invalid");
    // The MAC input is counter, then data. Working on a copy leaves the session's counter
    // untouched.
    Buffer n(params->ssc);
    appendBuffer(n, data);
    if (pad) {
        // A temporary copy serves as the source because `n` is also the destination.
        const long rc = sm_module_ISO9797_pad_meth2_add(Buffer(n), n, 8);
        if (rc != 0) return rc;
    }
    const int rc = retailMac(params->macKey, n, mac);
    if (rc != 0) MW_FAIL(MW_SM_ERROR_CRYPTO, "Function crypto mac failed | %i", rc);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_cmac_method3du(const sm_params* params, const Buffer& data, Buffer& mac,
                                                          bool pad)
{
    if (!params || params->macKey.size() == 0 || data.size() == 0 || params->ssc.size() == 0)
        MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is invalid");
    // Counter and data go to mac8 separately, so no joined buffer is built here as in the 3DES
    // variant. Keys that do not fit the cipher end in the same crypto error as a failed
    // computation.
    SessionContexts* contexts = aesContexts(params);
    unsigned char result[8];
    const int rc = contexts == nullptr ? -1 : contexts->mac8(params->ssc, data.data(), data.size(), pad, result);
    if (rc != 0) MW_FAIL(MW_SM_ERROR_CRYPTO, "Function crypto cmac failed | %i", rc);
    assignBytes(mac, result, sizeof(result));
    return MW_SM_SUCCESS;
}

// Encodes the length of `value` plus `extra` bytes that will precede it, such as a padding
// indicator. A 127-byte value with extra 1 gives 128, encoded as 81 80. An empty value gives an
// empty buffer, not a zero length.
Buffer MW_SecureMessaging::get_enc_data_len(const Buffer& value, unsigned long extra)
{
    Buffer out;
    if (value.size() == 0) {
        MW_INFO(MW_LOG_SECURE_MESSAGING, "Data is empty");
        return out;
    }
    unsigned char length[9];
    out.append(length, mwBerLength(value.size() + extra, length));
    return out;
}

long MW_SecureMessaging::sm_module_build_do8x(sm_params* params, MW_APDU& command, Buffer& out, int tag)
{
    if (!params) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is empty");
    if (params->encKey.size() == 0) MW_FAIL(MW_SM_ERROR_SESSION_KEY_EMPTY, "Session key is empty");
    Buffer padded;
    // Padding is applied even when the data already fills whole blocks, since the receiver strips
    // it unconditionally.
    long rc = sm_module_ISO9797_pad_meth2_add(command.data, padded, blockSizeOf(params));
    if (rc != 0) {
        MW_ERROR("Function padding failed");
        return rc;
    }
    Buffer cryptogram;
    // Only the AES branch uses the counter for encryption, which is why smProtectAPDU advances it
    // before calling here for AES, while 3DES can wait until the MAC.
    if (params->cipher == 1) {
        const int c = des3Cbc(true, params->encKey, padded, cryptogram);
        if (c != 0) MW_FAIL(MW_SM_ERROR_CRYPTO, "Function crypto des failed | %i", c);
    } else {
        rc = aesCryptogram(params, true, padded, cryptogram);
        if (rc != 0) return rc;
    }
    // Tag, length, the padding indicator 01 for DO87, cryptogram.
    unsigned char header[2 + 9];
    header[0] = static_cast<unsigned char>(tag);
    // The indicator byte counts towards the length: a 16-byte cryptogram becomes 87 11 01 and the
    // data, but 85 10 and the data under the other tag.
    size_t n = 1 + mwBerLength(cryptogram.size() + (tag == TAG_DO87 ? 1 : 0), header + 1);
    if (tag == TAG_DO87) header[n++] = 0x01;
    Buffer object;
    object.resize(n + cryptogram.size());
    std::memcpy(object.data(), header, n);
    std::memcpy(object.data() + n, cryptogram.data(), cryptogram.size());
    out = object;
    return MW_SM_SUCCESS;
}

// Encodes the expected length as DO97. The maximum is written as zeros, in one byte for short
// commands and in two for extended ones, so 0 and 256 give 97 01 00, while 0 and 65536 give 97 02
// 00 00 when `extended` is set.
long MW_SecureMessaging::sm_module_build_do97(unsigned long le, Buffer& out, int extended)
{
    unsigned char object[2 + sizeof(unsigned long)];
    size_t n = 0;
    object[n++] = TAG_DO97;
    // Writes the digit count and then the value in big-endian order without leading zeros: 500
    // needs two digits and gives 02 01 F4. The buffer above is sized for the widest unsigned long.
    auto bigEndian = [&](unsigned long value) {
        size_t digits = 0;
        for (unsigned long v = value; v; v >>= 8) ++digits;
        object[n++] = static_cast<unsigned char>(digits);
        for (size_t i = digits; i-- > 0;) object[n++] = static_cast<unsigned char>(value >> (8 * i));
    };
    if (!extended) {
        if (le == 0 || le == 256) {
            object[n++] = 1;
            object[n++] = 0;
        } else if (le <= 255) {
            object[n++] = 1;
            object[n++] = static_cast<unsigned char>(le);
        } else {
            bigEndian(le);
        }
    } else {
        if (le == 0 || le == 65536) {
            object[n++] = 2;
            object[n++] = 0;
            object[n++] = 0;
        } else if (le <= 255) {
            // Extended lengths below 256 still take two bytes, so 16 becomes 97 02 00 10.
            object[n++] = 2;
            object[n++] = 0;
            object[n++] = static_cast<unsigned char>(le);
        } else {
            bigEndian(le);
        }
    }
    assignBytes(out, object, n);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_build_do8e(sm_params* params, MW_APDU& command, const Buffer& do8x,
                                              const Buffer& do97, Buffer& out)
{
    if (!params) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is empty");
    // The padded header (one block: CLA INS P1 P2 80 00 ..), then the objects.
    const size_t block = blockSizeOf(params);
    // DO97 enters the MAC only if it has a nonzero length byte; an empty buffer means the command
    // expects no data.
    const bool withLe = do97.size() > 1 && do97[1] != 0;
    Buffer m;
    m.resize(block + do8x.size() + (withLe ? do97.size() : 0));
    // The class byte is authenticated with its secure-messaging bits already set, exactly as
    // smProtectAPDU later sends it. The rest of the block after the 80 marker relies on the zero
    // fill of resize.
    m[0] = static_cast<unsigned char>(command.CLA | 0x0C);
    m[1] = command.INS;
    m[2] = command.P1;
    m[3] = command.P2;
    m[4] = 0x80;
    if (do8x.size() > 0) std::memcpy(m.data() + block, do8x.data(), do8x.size());
    if (withLe) std::memcpy(m.data() + block + do8x.size(), do97.data(), do97.size());
    long rc;
    // For 3DES the counter advances here, for AES already in smProtectAPDU. Each command must move
    // it exactly once, so a change in one place needs the matching change in the other.
    if (params->cipher == 1) {
        rc = increment_ssc(params);
        if (rc != 0) {
            MW_ERROR("Function increment ssc failed");
            return rc;
        }
    }
    // A case 1 command has neither data nor expected length, so the input is just the header
    // block, which is already padded. Padding it again would add a block and change the MAC.
    const bool pad = command.apduCase != MW_APDU::CASE_1;
    Buffer mac;
    rc = computeMac(params, m, mac, pad);
    if (rc != 0) {
        MW_ERROR(params->cipher == 1 ? "Function ISO9797 mac failed" : "Function IDO9797 cmac failed");
        return rc;
    }
    unsigned char object[2 + 8] = {TAG_DO8E, 0x08};
    std::memcpy(object + 2, mac.data(), 8);
    assignBytes(out, object, sizeof(object));
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::smProtectAPDU(sm_params* params, MW_APDU& command)
{
    if (!params || command.size() < 4 || command.apduCase == MW_APDU::CASE_INVALID)
        MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Invalid arguments");
    long rc;
    // AES derives the cryptogram's initial value from the counter, so it has to advance before the
    // data is encrypted. 3DES commands advance it in sm_module_build_do8e.
    if (params->cipher != 1) {
        rc = increment_ssc(params);
        if (rc != 0) {
            MW_ERROR("Cannot increment ssc");
            return rc;
        }
    }
    Buffer do8x;
    if (command.data.size() > 0) {
        // An odd instruction byte selects DO85, an even one DO87 with its padding indicator: INS
        // B1 takes the former, INS B0 the latter.
        rc = sm_module_build_do8x(params, command, do8x, (command.INS & 1) ? TAG_DO85 : TAG_DO87);
        if (rc != 0) {
            MW_ERROR("Cannot create do8x");
            return rc;
        }
    }
    Buffer do97;
    // Le of -1 means that no answer data is expected, which leaves DO97 empty.
    if (command.Le != -1) sm_module_build_do97(static_cast<unsigned long>(command.Le), do97, command.extended ? 1 : 0);
    Buffer do8e;
    rc = sm_module_build_do8e(params, command, do8x, do97, do8e);
    if (rc != 0) {
        MW_ERROR("Cannot create do8e");
        return rc;
    }
    Buffer body;
    body.resize(do8x.size() + do97.size() + do8e.size());
    unsigned char* at = body.data();
    // The MAC was computed over the cryptogram followed by the expected length, so the body keeps
    // that order and ends with the MAC object.
    for (const Buffer* part : {&do8x, &do97, &do8e}) {
        if (part->size() > 0) std::memcpy(at, part->data(), part->size());
        at += part->size();
    }
    // Read before the command is rebuilt below. The command is changed only from here on, so an
    // earlier error return leaves it in its plain form.
    const bool wasExtended = command.extended;
    command.setCLA(static_cast<unsigned char>(command.CLA | 0x0C));
    command.clearData();
    command.setData(body);
    // The original expected length now travels inside DO97. The outer zero asks for as much as the
    // card returns, because the protected answer is longer than the plain one.
    command.setLe(0);
    if (wasExtended || body.size() > 200) command.setExtended(true);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::decompose_response_apdu(Buffer response, const std::vector<uint8_t>& tags,
                                                 std::map<unsigned, Buffer>& out)
{
    out.clear();
    const size_t n = response.size();
    if (n < 3 || tags.empty()) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is invalid");
    size_t i = 0;
    while (i < n) {
        const uint8_t tag = response[i];
        bool known = false;
        for (uint8_t t : tags) known = known || t == tag;
        if (!known) {
            ++i;
            continue;
        }
        if (i + 1 >= n) return MW_SM_ERROR_INVALID_ARGUMENT;
        size_t length = response[i + 1];
        size_t start = i + 2;
        // Long form: the low bits give the number of length bytes that follow, so 82 01 00 means
        // 256. A count of zero or above four is refused, as is a length field that leaves no byte
        // after it.
        if (length >= 0x80) {
            const size_t count = length & 0x0F;
            if (count == 0 || count > 4 || i + 2 + count >= n) return MW_SM_ERROR_BAD_RESPONSE;
            length = 0;
            for (size_t k = 0; k < count; ++k) length = (length << 8) | response[i + 2 + k];
            start = i + 2 + count;
        }
        // Compared by subtraction, because start + length could overflow with a huge encoded
        // length. An object that claims more bytes than remain is refused before anything is
        // sliced.
        if (start >= n || length > n - start) return MW_SM_ERROR_BAD_RESPONSE;
        // A repeated tag keeps its last value. MAC check and decoding both read this map, so they
        // work on the same bytes.
        out[tag] = slice(response, start, length);
        i = start + length;
    }
    if (out.empty()) MW_FAIL(MW_SM_ERROR_DO_MISSING, "DoList is empty");
    return MW_SM_SUCCESS;
}

// Puts the complete encoded object, tag and length included, into the value of the result and
// keeps the tag beside it. An empty value gives a result with the tag only.
MW_SecureMessaging::data MW_SecureMessaging::lv_data_new_from_tlv(const data& object)
{
    data encoded;
    encoded.tag = object.tag;
    if (object.value.size() == 0) {
        MW_INFO(MW_LOG_SECURE_MESSAGING, "Data value is empty");
        return encoded;
    }
    appendObject(encoded.value, static_cast<unsigned char>(object.tag), object.value);
    return encoded;
}

// Rebuilds the MAC input from the parsed objects, as cryptogram and then status word, and compares
// the result with DO8E. The counter must already be advanced for the response. A missing
// cryptogram is allowed, since an answer may carry only a status.
long MW_SecureMessaging::sm_module_verify_response_mac(sm_params* params, const std::map<unsigned, Buffer>& objects)
{
    if (!params) return MW_SM_ERROR_INVALID_ARGUMENT;
    Buffer m;
    if (objects.count(TAG_DO87) && objects.count(TAG_DO85)) {
        // Only one cryptogram is covered by the MAC.
        MW_FAIL(MW_SM_ERROR_BAD_RESPONSE, "Response holds both do85 and do87");
    }
    auto cryptogram = objects.find(TAG_DO87);
    if (cryptogram == objects.end()) cryptogram = objects.find(TAG_DO85);
    if (cryptogram == objects.end()) MW_INFO(MW_LOG_SECURE_MESSAGING, "Cannot find do8x object on the list");
    const auto status = objects.find(TAG_DO99);
    if (status == objects.end()) MW_FAIL(MW_SM_ERROR_DO_MISSING, "Cannot find do99 object on the list");
    const auto mac = objects.find(TAG_DO8E);
    if (mac == objects.end()) MW_FAIL(MW_SM_ERROR_DO_MISSING, "Cannot find do8E object on the list");
    if (mac->second.size() != 8)
        MW_FAIL(MW_SM_ERROR_BAD_RESPONSE, "Cannot decode do8e object. MAC has to be 8 bytes long");
    if (status->second.size() == 0) MW_FAIL(MW_SM_ERROR_DO_MISSING, "DO99 missing");
    if (cryptogram != objects.end() && cryptogram->second.size() > 0)
        appendObject(m, static_cast<unsigned char>(cryptogram->first), cryptogram->second);
    // The objects are encoded afresh, so status 90 00 enters the MAC as 99 02 90 00.
    appendObject(m, TAG_DO99, status->second);
    Buffer computed;
    // A response has no header block, so its input is always padded, unlike that of a case 1
    // command.
    const long rc = computeMac(params, m, computed, true);
    if (rc != 0) {
        MW_ERROR("Error cannot calculate mac");
        return rc;
    }
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // reveal how many bytes matched.
    if (computed.size() != 8 || !equalConstTime(&computed[0], &mac->second[0], 8)) return MW_SM_ERROR_MAC_MISMATCH;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_decode_rdo8x(const sm_params* params, const uint8_t& tag, const Buffer& value,
                                                Buffer& out)
{
    if (!params) return MW_SM_ERROR_INVALID_ARGUMENT;
    Buffer cryptogram;
    if (tag == TAG_DO87) {
        // The first byte must be 01, the indicator for 80 00 padding, and at least one byte must
        // follow it. DO85 has no such byte and is decrypted whole.
        if (value.size() < 2 || value[0] != 0x01) MW_FAIL(MW_SM_ERROR_PADDING, "Unknown padding indicator");
        cryptogram = slice(value, 1, value.size() - 1);
    } else {
        cryptogram = value;
    }
    Buffer plain;
    if (params->cipher == 1) {
        const int c = des3Cbc(false, params->encKey, cryptogram, plain);
        if (c != 0) MW_FAIL(MW_SM_ERROR_CRYPTO, "Function crypto des failed");
    } else {
        const long rc = aesCryptogram(params, false, cryptogram, plain);
        if (rc != 0) return rc;
    }
    Buffer unpadded;
    const long rc = sm_module_ISO9797_pad_meth2_remove(plain, unpadded);
    wipe(plain);
    if (rc != 0) {
        MW_ERROR("Error while removing padding");
        return rc;
    }
    // Appends rather than replaces, because smFreeAPDU collects the data and the status word in
    // one buffer.
    appendBuffer(out, unpadded);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_decode_rdo99(const Buffer& value, Buffer& out)
{
    if (value.size() != 2) MW_FAIL(MW_SM_ERROR_BAD_RESPONSE, "Don't know how to interpret this response");
    appendBuffer(out, value);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::smFreeAPDU(sm_params* params, MW_APDU& protectedResponse, MW_APDU& plainResponse)
{
    if (!params) MW_FAIL(MW_SM_ERROR_INVALID_ARGUMENT, "Param is null");
    if (protectedResponse.responseData.size() == 0) {
        // A bare status word is not protected: report it, but never as a success.
        MW_ERROR("Unprotected status word %02x%02x", protectedResponse.SW1, protectedResponse.SW2);
        passStatusWord(protectedResponse, plainResponse);
        return closeSession(params, MW_SM_ERROR_DO_MISSING);
    }
    // Both ciphers advance the counter here, before the MAC check and the decryption that depend
    // on it. Together with the step taken for the command, that makes two per exchange.
    long rc = increment_ssc(params);
    if (rc != 0) {
        MW_ERROR("Cannot increase ssc after receiving apdu");
        return closeSession(params, rc);
    }
    std::map<unsigned, Buffer> objects;
    rc = decompose_response_apdu(protectedResponse.responseData, {TAG_DO87, TAG_DO85, TAG_DO99, TAG_DO8E}, objects);
    if (rc != 0) {
        MW_INFO(MW_LOG_SECURE_MESSAGING, "Response apdu decomposition failed");
        passStatusWord(protectedResponse, plainResponse);
        return closeSession(params, rc);
    }
    // The MAC is checked before any decryption, so padding errors can arise only from data that
    // already passed it. On a mismatch `plainResponse` is left untouched.
    rc = sm_module_verify_response_mac(params, objects);
    if (rc != 0) {
        MW_ERROR("MAC verification failed - skip");
        return closeSession(params, rc);
    }
    Buffer output;
    // The map iterates by ascending tag, so the cryptogram (85 or 87) comes before the status word
    // (99) whatever order the card used. The output is therefore plain data followed by two status
    // bytes. DO8E matches no branch, as it was used up in the MAC check.
    for (const auto& object : objects) {
        if (object.first == TAG_DO85 || object.first == TAG_DO87) {
            const uint8_t tag = static_cast<uint8_t>(object.first);
            rc = sm_module_decode_rdo8x(params, tag, object.second, output);
        } else if (object.first == TAG_DO99) {
            rc = sm_module_decode_rdo99(object.second, output);
        }
        if (rc != 0) {
            MW_ERROR("Error while processing apdu");
            // Data decrypted before the failing object must not outlive the error.
            wipe(output);
            return closeSession(params, rc);
        }
    }
    plainResponse.clearResponseData();
    plainResponse.setResponseAPDU_vector(output);
    wipe(output);
    return MW_SM_SUCCESS;
}
