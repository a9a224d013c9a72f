#pragma once
// ISO/IEC 7816-4 secure messaging for the channels opened by PACE and by the
// IAS-ECC key agreement: two-key 3DES with the retail MAC, or AES-128/192/256
// in CBC mode with AES-CMAC cut to 8 bytes.
//
// The class keeps no state: the session record (`sm_params`) is owned by the
// card controller that opened the channel and is passed to every call. One
// command and its response advance the send sequence counter once each, so
// commands and responses on one record must alternate strictly.
//
// A response is accepted only when it carries a status word object (DO99)
// and a MAC object (DO8E) that verifies. Anything else (a bare status word, a
// missing or wrong MAC, bad padding) is an error and closes the session: the
// keys and the counter are wiped, so no further command can be protected
// until a new key agreement fills the record again.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Common/errors.h"
#include "Data/bytes.h"
#include "Protocols/smcrypto.h"
#include "apdu.h"

class MW_SecureMessaging {
public:
    // Session record. Cipher 1 = 3DES with retail MAC; 2, 3, 4 = AES-128,
    // AES-192, AES-256 with CMAC. The buffers wipe themselves when destroyed.
    struct sm_params {
        SecureVector<unsigned char> macKey;
        SecureVector<unsigned char> encKey;
        SecureVector<unsigned char> ssc;
        int cipher = 0;

        // The AES and CMAC contexts keyed for this session, made on first
        // use and dropped with the keys. A copy of the record makes its own.
        mutable std::unique_ptr<MW_SCCrypto::SessionContexts> contexts;

        sm_params() = default;
        sm_params(const sm_params& other);
        sm_params& operator=(const sm_params& other);
        virtual ~sm_params();

        // Wipes and empties both keys and the counter.
        void wipeSession();
        // True when keys and counter are present.
        bool hasSession() const;
    };

    // One response data object: its tag and its value.
    struct data {
        SecureVector<unsigned char> value;
        int tag = 0;
    };

    virtual ~MW_SecureMessaging();

    static long smProtectAPDU(sm_params* params, MW_APDU& command);
    static long smFreeAPDU(sm_params* params, MW_APDU& protectedResponse, MW_APDU& plainResponse);

    static long increment_ssc(sm_params* params);
    static long sm_module_build_do8x(sm_params* params, MW_APDU& command, SecureVector<unsigned char>& out, int tag);
    static long sm_module_build_do97(unsigned long le, SecureVector<unsigned char>& out, int extended);
    static long sm_module_build_do8e(sm_params* params, MW_APDU& command, const SecureVector<unsigned char>& do8x,
                                     const SecureVector<unsigned char>& do97, SecureVector<unsigned char>& out);
    static long sm_module_ISO9797_pad_meth2_add(const SecureVector<unsigned char>& in, SecureVector<unsigned char>& out,
                                                unsigned long blockSize);
    // Strict removal: the input must end in 80 followed only by 00 bytes.
    static long sm_module_ISO9797_pad_meth2_remove(SecureVector<unsigned char>& in, SecureVector<unsigned char>& out);
    static long sm_module_ISO9797_mac_method3du(const sm_params* params, const SecureVector<unsigned char>& data,
                                                SecureVector<unsigned char>& mac, bool pad);
    static long sm_module_ISO9797_cmac_method3du(const sm_params* params, const SecureVector<unsigned char>& data,
                                                 SecureVector<unsigned char>& mac, bool pad);
    static SecureVector<unsigned char> get_enc_data_len(const SecureVector<unsigned char>& value, unsigned long extra);
    static long decompose_response_apdu(SecureVector<unsigned char> response, const std::vector<uint8_t>& tags,
                                        std::map<unsigned, SecureVector<unsigned char>>& out);
    static long sm_module_verify_response_mac(sm_params* params,
                                              const std::map<unsigned, SecureVector<unsigned char>>& objects);
    static long sm_module_decode_rdo8x(const sm_params* params, const uint8_t& tag,
                                       const SecureVector<unsigned char>& value, SecureVector<unsigned char>& out);
    static long sm_module_decode_rdo99(const SecureVector<unsigned char>& value, SecureVector<unsigned char>& out);
    static data lv_data_new_from_tlv(const data& object);
};
