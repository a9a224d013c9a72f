#pragma once
// IAS-ECC key agreement: the host's ephemeral Diffie-Hellman value goes to the
// card in MSE SET (key agreement template), the card's comes back from GET
// DATA, and two-key 3DES session keys are derived from the shared secret with
// SHA-256. The class builds command data and computes keys; it never transmits.
//
// This key agreement is anonymous: it does not authenticate the card. Anyone
// answering with a valid public value of the domain gets a channel; the
// channel protects against passive eavesdropping and tampering in transit,
// not against a card (or reader) that impersonates the real one.

#include <vector>

#include "Data/bytes.h"
#include "Protocols/securemessaging.h"
#include "security_lib.h"

class MW_DiffieHellmanObject;

class MW_IASECC {
public:
    // The session record, owned by whoever opened the channel: the
    // secure-messaging members first, so a pointer to it is an `sm_params`
    // pointer. `dh` is the card's domain object (not owned); `path` the DF of
    // the key agreement (empty: the master file).
    struct iasecc_params : public MW_SecureMessaging::sm_params {
        MW_DiffieHellmanObject* dh = nullptr;
        MW_Bytes path;
    };

    virtual ~MW_IASECC();

    // Makes the host key pair and writes the MSE SET data.
    long mseSet(iasecc_params* params, MW_Bytes& data);
    // Writes the GET DATA data asking for the card's public value.
    long getSDO(iasecc_params* params, MW_Bytes& data);
    // From the GET DATA response data: checks the card's value, fills keys and
    // counter.
    long computeSecret(iasecc_params* params, MW_Bytes& response);
    static long keyDerivation(std::vector<SecureVector<unsigned char>>& parts, MW_Security::data_format format,
                              SecureVector<unsigned char>& key);
    // 1 < y < p - 1, and y^q = 1 mod p when the domain has a subgroup order q.
    static bool isAcceptablePublicValue(const std::vector<unsigned char>& y, const std::vector<unsigned char>& p,
                                        const std::vector<unsigned char>* q);
};
