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

#include "CardController/Protocols/iasecccontroler.h"
#include "Data/bytes.h"
#include "security_lib.h"

#include <vector>

class MW_IASECC {
public:
    using iasecc_params = MW_IASECCControler::iasecc_params;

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
