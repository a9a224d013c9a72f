#include "Protocols/securemessaging.h"

#include "Protocols/sclog.h"
#include "Protocols/smcrypto.h"

using Buffer = SecureVector<unsigned char>;
using namespace MW_SCCrypto;

namespace {

constexpr uint8_t TAG_DO85 = 0x85;
constexpr uint8_t TAG_DO87 = 0x87;
constexpr uint8_t TAG_DO8E = 0x8E;
constexpr uint8_t TAG_DO97 = 0x97;
constexpr uint8_t TAG_DO99 = 0x99;

unsigned long blockSizeOf(const MW_SecureMessaging::sm_params* params)
{
    return params->cipher == 1 ? 8 : 16;
}

// The AES initial value of a cryptogram: the current counter enciphered
// under K_ENC (one block of AES-CBC from a zero initial value).
long aesCounterIv(const MW_SecureMessaging::sm_params* params, Buffer& iv)
{
    Buffer zero;
    zero.resize(16);
    const int rc = aesCbc(true, params->cipher, params->encKey, zero, params->ssc, iv);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function encrypt value failed | %i", rc);
        return MW_SM_ERROR_CRYPTO;
    }
    return MW_SM_SUCCESS;
}

long computeMac(const MW_SecureMessaging::sm_params* params, const Buffer& m, Buffer& mac, bool pad)
{
    if (params->cipher == 1) return MW_SecureMessaging::sm_module_ISO9797_mac_method3du(params, m, mac, pad);
    return MW_SecureMessaging::sm_module_ISO9797_cmac_method3du(params, m, mac, pad);
}

// A response that cannot be trusted ends the session.
long closeSession(MW_SecureMessaging::sm_params* params, long result)
{
    params->wipeSession();
    return result;
}

void passStatusWord(const MW_APDU& from, MW_APDU& to)
{
    to.clearResponseData();
    to.setSW1(from.SW1);
    to.setSW2(from.SW2);
}

}  // namespace

MW_SecureMessaging::sm_params::~sm_params()
{
    wipeSession();
}

void MW_SecureMessaging::sm_params::wipeSession()
{
    wipe(macKey);
    wipe(encKey);
    wipe(ssc);
}

bool MW_SecureMessaging::sm_params::hasSession() const
{
    return macKey.size() && encKey.size() && ssc.size();
}

MW_SecureMessaging::~MW_SecureMessaging() = default;

long MW_SecureMessaging::increment_ssc(sm_params* params)
{
    if (!params) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is null");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    if (params->ssc.size() == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "SSC size is 0");
        return MW_SM_ERROR_SSC_EMPTY;
    }
    for (size_t i = params->ssc.size(); i-- > 0;) {
        params->ssc[i] = static_cast<unsigned char>(params->ssc[i] + 1);
        if (params->ssc[i] != 0) break;
    }
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_pad_meth2_add(const Buffer& in, Buffer& out, unsigned long blockSize)
{
    if (in.size() == 0 || blockSize == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Source is empty");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    Buffer padded(in);
    const size_t target = blockSize * (in.size() / blockSize + 1);
    padded.push_back(0x80);
    padded.resize(target);
    if (padded.size() < in.size()) return MW_SM_ERROR_PADDING;
    out = padded;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_pad_meth2_remove(Buffer& in, Buffer& out)
{
    if (in.size() == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Source is empty");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    size_t i = in.size();
    while (i > 0 && in[i - 1] == 0x00) --i;
    if (i == 0 || in[i - 1] != 0x80) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Padding is malformed");
        return MW_SM_ERROR_PADDING;
    }
    out = slice(in, 0, i - 1);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_mac_method3du(const sm_params* params, const Buffer& data, Buffer& mac,
                                                         bool pad)
{
    if (!params || params->macKey.size() != 16 || data.size() == 0 || params->ssc.size() == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is invalid");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    Buffer n(params->ssc);
    appendBuffer(n, data);
    if (pad) {
        const long rc = sm_module_ISO9797_pad_meth2_add(Buffer(n), n, 8);
        if (rc != 0) return rc;
    }
    const int rc = retailMac(params->macKey, n, mac);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function crypto mac failed | %i", rc);
        return MW_SM_ERROR_CRYPTO;
    }
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_ISO9797_cmac_method3du(const sm_params* params, const Buffer& data, Buffer& mac,
                                                          bool pad)
{
    if (!params || params->macKey.size() == 0 || data.size() == 0 || params->ssc.size() == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is invalid");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    Buffer n(params->ssc);
    appendBuffer(n, data);
    if (pad) {
        const long rc = sm_module_ISO9797_pad_meth2_add(Buffer(n), n, 16);
        if (rc != 0) return rc;
    }
    Buffer full;
    const int rc = cmac(params->cipher, params->macKey, n, full);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function crypto cmac failed | %i", rc);
        return MW_SM_ERROR_CRYPTO;
    }
    mac = slice(full, 0, 8);
    mac.resize(8);
    return MW_SM_SUCCESS;
}

Buffer MW_SecureMessaging::get_enc_data_len(const Buffer& value, unsigned long extra)
{
    Buffer out;
    if (value.size() == 0) {
        SC_LOG(SC_LOG_SECURE_MESSAGING, "Data is empty");
        return out;
    }
    const unsigned long long n = value.size() + extra;
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
        return out;
    }
    unsigned k = 0;
    for (unsigned long long v = n; v; v >>= 8) ++k;
    out.push_back(static_cast<unsigned char>(0x80 + k));
    for (unsigned i = k; i-- > 0;) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    return out;
}

long MW_SecureMessaging::sm_module_build_do8x(sm_params* params, MW_APDU& command, Buffer& out, int tag)
{
    if (!params) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is empty");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    if (params->encKey.size() == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Session key is empty");
        return MW_SM_ERROR_SESSION_KEY_EMPTY;
    }
    Buffer padded;
    long rc = sm_module_ISO9797_pad_meth2_add(command.data, padded, blockSizeOf(params));
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function padding failed");
        return rc;
    }
    Buffer cryptogram;
    if (params->cipher == 1) {
        const int c = des3Cbc(true, params->encKey, padded, cryptogram);
        if (c != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function crypto des failed | %i", c);
            return MW_SM_ERROR_CRYPTO;
        }
    } else {
        Buffer iv;
        rc = aesCounterIv(params, iv);
        if (rc != 0) return rc;
        const int c = aesCbc(true, params->cipher, params->encKey, iv, padded, cryptogram);
        if (c != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function encrypt value failed | %i", c);
            return MW_SM_ERROR_CRYPTO;
        }
    }
    Buffer object;
    object.push_back(static_cast<unsigned char>(tag));
    appendBuffer(object, get_enc_data_len(cryptogram, tag == TAG_DO87 ? 1 : 0));
    if (tag == TAG_DO87) object.push_back(0x01);
    appendBuffer(object, cryptogram);
    out = object;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_build_do97(unsigned long le, Buffer& out, int extended)
{
    Buffer object;
    object.push_back(TAG_DO97);
    auto bigEndian = [&object](unsigned long value) {
        Buffer digits;
        for (unsigned long v = value; v; v >>= 8) digits.push_back(static_cast<unsigned char>(v & 0xFF));
        object.push_back(static_cast<unsigned char>(digits.size()));
        for (size_t i = digits.size(); i-- > 0;) object.push_back(digits[i]);
    };
    const unsigned char zero = 0;
    if (!extended) {
        if (le == 0 || le == 256) {
            object.push_back(1);
            object.push_back(zero);
        } else if (le <= 255) {
            object.push_back(1);
            object.push_back(static_cast<unsigned char>(le));
        } else {
            bigEndian(le);
        }
    } else {
        if (le == 0 || le == 65536) {
            object.push_back(2);
            object.push_back(zero);
            object.push_back(zero);
        } else if (le <= 255) {
            object.push_back(2);
            object.push_back(zero);
            object.push_back(static_cast<unsigned char>(le));
        } else {
            bigEndian(le);
        }
    }
    out = object;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_build_do8e(sm_params* params, MW_APDU& command, const Buffer& do8x,
                                              const Buffer& do97, Buffer& out)
{
    if (!params) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is empty");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    Buffer header;
    header.push_back(static_cast<unsigned char>(command.CLA | 0x0C));
    header.push_back(command.INS);
    header.push_back(command.P1);
    header.push_back(command.P2);
    Buffer m;
    long rc = sm_module_ISO9797_pad_meth2_add(header, m, blockSizeOf(params));
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function padding failed");
        return rc;
    }
    appendBuffer(m, do8x);
    if (do97.size() > 1 && do97[1] != 0) appendBuffer(m, do97);
    if (params->cipher == 1) {
        rc = increment_ssc(params);
        if (rc != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function increment ssc failed");
            return rc;
        }
    }
    const bool pad = command.apduCase != MW_APDU::CASE_1;
    Buffer mac;
    rc = computeMac(params, m, mac, pad);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING,
                   params->cipher == 1 ? "Function ISO9797 mac failed" : "Function IDO9797 cmac failed");
        return rc;
    }
    Buffer object;
    object.push_back(TAG_DO8E);
    object.push_back(0x08);
    appendBuffer(object, mac);
    out = object;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::smProtectAPDU(sm_params* params, MW_APDU& command)
{
    if (!params || command.size() < 4 || command.apduCase == MW_APDU::CASE_INVALID) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Invalid arguments");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    long rc;
    if (params->cipher != 1) {
        rc = increment_ssc(params);
        if (rc != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot increment ssc");
            return rc;
        }
    }
    Buffer do8x;
    if (command.data.size() > 0) {
        rc = sm_module_build_do8x(params, command, do8x, (command.INS & 1) ? TAG_DO85 : TAG_DO87);
        if (rc != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot create do8x");
            return rc;
        }
    }
    Buffer do97;
    if (command.Le != -1) sm_module_build_do97(static_cast<unsigned long>(command.Le), do97, command.extended ? 1 : 0);
    Buffer do8e;
    rc = sm_module_build_do8e(params, command, do8x, do97, do8e);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot create do8e");
        return rc;
    }
    Buffer body(do8x);
    appendBuffer(body, do97);
    appendBuffer(body, do8e);
    const bool wasExtended = command.extended;
    command.setCLA(static_cast<unsigned char>(command.CLA | 0x0C));
    command.clearData();
    command.setData(body);
    command.setLe(0);
    if (wasExtended || body.size() > 200) command.setExtended(true);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::decompose_response_apdu(Buffer response, const std::vector<uint8_t>& tags,
                                                 std::map<unsigned, Buffer>& out)
{
    out.clear();
    const size_t n = response.size();
    if (n < 3 || tags.empty()) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is invalid");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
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
        if (length >= 0x80) {
            const size_t count = length & 0x0F;
            if (count == 0 || count > 4 || i + 2 + count >= n) return MW_SM_ERROR_BAD_RESPONSE;
            length = 0;
            for (size_t k = 0; k < count; ++k) length = (length << 8) | response[i + 2 + k];
            start = i + 2 + count;
        }
        if (start >= n || length > n - start) return MW_SM_ERROR_BAD_RESPONSE;
        out[tag] = slice(response, start, length);
        i = start + length;
    }
    if (out.empty()) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "DoList is empty");
        return MW_SM_ERROR_DO_MISSING;
    }
    return MW_SM_SUCCESS;
}

MW_SecureMessaging::data MW_SecureMessaging::lv_data_new_from_tlv(const data& object)
{
    data encoded;
    encoded.tag = object.tag;
    if (object.value.size() == 0) {
        SC_LOG(SC_LOG_SECURE_MESSAGING, "Data value is empty");
        return encoded;
    }
    encoded.value.push_back(static_cast<unsigned char>(object.tag));
    appendBuffer(encoded.value, get_enc_data_len(object.value, 0));
    appendBuffer(encoded.value, object.value);
    return encoded;
}

long MW_SecureMessaging::sm_module_verify_response_mac(sm_params* params, const std::map<unsigned, Buffer>& objects)
{
    if (!params) return MW_SM_ERROR_INVALID_ARGUMENT;
    Buffer m;
    if (objects.count(TAG_DO87) && objects.count(TAG_DO85)) {
        // Only one cryptogram is covered by the MAC.
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Response holds both do85 and do87");
        return MW_SM_ERROR_BAD_RESPONSE;
    }
    auto cryptogram = objects.find(TAG_DO87);
    if (cryptogram == objects.end()) cryptogram = objects.find(TAG_DO85);
    if (cryptogram == objects.end()) SC_LOG(SC_LOG_SECURE_MESSAGING, "Cannot find do8x object on the list");
    const auto status = objects.find(TAG_DO99);
    if (status == objects.end()) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot find do99 object on the list");
        return MW_SM_ERROR_DO_MISSING;
    }
    const auto mac = objects.find(TAG_DO8E);
    if (mac == objects.end()) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot find do8E object on the list");
        return MW_SM_ERROR_DO_MISSING;
    }
    if (mac->second.size() != 8) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot decode do8e object. MAC has to be 8 bytes long");
        return MW_SM_ERROR_BAD_RESPONSE;
    }
    if (status->second.size() == 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "DO99 missing");
        return MW_SM_ERROR_DO_MISSING;
    }
    if (cryptogram != objects.end())
        appendBuffer(m, lv_data_new_from_tlv(data{cryptogram->second, static_cast<int>(cryptogram->first)}).value);
    appendBuffer(m, lv_data_new_from_tlv(data{status->second, TAG_DO99}).value);
    Buffer computed;
    const long rc = computeMac(params, m, computed, true);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Error cannot calculate mac");
        return rc;
    }
    if (computed.size() != 8 || !equalConstTime(&computed[0], &mac->second[0], 8)) return MW_SM_ERROR_MAC_MISMATCH;
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_decode_rdo8x(const sm_params* params, const uint8_t& tag, const Buffer& value,
                                                Buffer& out)
{
    if (!params) return MW_SM_ERROR_INVALID_ARGUMENT;
    Buffer cryptogram;
    if (tag == TAG_DO87) {
        if (value.size() < 2 || value[0] != 0x01) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Unknown padding indicator");
            return MW_SM_ERROR_PADDING;
        }
        cryptogram = slice(value, 1, value.size() - 1);
    } else {
        cryptogram = value;
    }
    Buffer plain;
    if (params->cipher == 1) {
        const int c = des3Cbc(false, params->encKey, cryptogram, plain);
        if (c != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function crypto des failed");
            return MW_SM_ERROR_CRYPTO;
        }
    } else {
        Buffer iv;
        const long rc = aesCounterIv(params, iv);
        if (rc != 0) return rc;
        const int c = aesCbc(false, params->cipher, params->encKey, iv, cryptogram, plain);
        if (c != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Function encrypt value failed");
            return MW_SM_ERROR_CRYPTO;
        }
    }
    Buffer unpadded;
    const long rc = sm_module_ISO9797_pad_meth2_remove(plain, unpadded);
    wipe(plain);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Error while removing padding");
        return rc;
    }
    appendBuffer(out, unpadded);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::sm_module_decode_rdo99(const Buffer& value, Buffer& out)
{
    if (value.size() != 2) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Don't know how to interpret this response");
        return MW_SM_ERROR_BAD_RESPONSE;
    }
    appendBuffer(out, value);
    return MW_SM_SUCCESS;
}

long MW_SecureMessaging::smFreeAPDU(sm_params* params, MW_APDU& protectedResponse, MW_APDU& plainResponse)
{
    if (!params) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Param is null");
        return MW_SM_ERROR_INVALID_ARGUMENT;
    }
    if (protectedResponse.responseData.size() == 0) {
        // A bare status word is not protected: report it, but never as a success.
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Unprotected status word %02x%02x", protectedResponse.SW1,
                   protectedResponse.SW2);
        passStatusWord(protectedResponse, plainResponse);
        return closeSession(params, MW_SM_ERROR_DO_MISSING);
    }
    long rc = increment_ssc(params);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Cannot increase ssc after receiving apdu");
        return closeSession(params, rc);
    }
    std::map<unsigned, Buffer> objects;
    rc = decompose_response_apdu(protectedResponse.responseData, {TAG_DO87, TAG_DO85, TAG_DO99, TAG_DO8E}, objects);
    if (rc != 0) {
        SC_LOG(SC_LOG_SECURE_MESSAGING, "Response apdu decomposition failed");
        passStatusWord(protectedResponse, plainResponse);
        return closeSession(params, rc);
    }
    rc = sm_module_verify_response_mac(params, objects);
    if (rc != 0) {
        SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "MAC verification failed - skip");
        return closeSession(params, rc);
    }
    Buffer output;
    for (const auto& object : objects) {
        if (object.first == TAG_DO85 || object.first == TAG_DO87) {
            const uint8_t tag = static_cast<uint8_t>(object.first);
            rc = sm_module_decode_rdo8x(params, tag, object.second, output);
        } else if (object.first == TAG_DO99) {
            rc = sm_module_decode_rdo99(object.second, output);
        }
        if (rc != 0) {
            SC_LOG_ERR(SC_LOG_SECURE_MESSAGING, "Error while processing apdu");
            wipe(output);
            return closeSession(params, rc);
        }
    }
    plainResponse.clearResponseData();
    plainResponse.setResponseAPDU_vector(output);
    wipe(output);
    return MW_SM_SUCCESS;
}
