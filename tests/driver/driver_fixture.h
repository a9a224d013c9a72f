#pragma once
// The facade's test rig: a Driver on the controller tests' scriptable reader and
// card, with its card controller replaced by a scripted one whose containers,
// keys and mechanisms the test sets. The scripted card signs in software with the
// key's OpenSSL object, as a card would: raw RSA, PKCS#1 v1.5 over the DigestInfo
// it is given, ECDSA over the digest it is given (DER). The openssl command-line
// tool checks the results independently.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CardController/cardcontroller.h"
#include "Controller/controller.h"
#include "cardlib/driver.h"
#include "harness.h"

namespace drvtest {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey makeRsa(int bits);
Pkey makeEc(const char* curve);

// What the scripted card was asked to sign.
struct SignCall {
    bytes data;
    MW_Security::data_format format;
    MW_Security::padding_type padding;
};

class ScriptedCardController : public MW_CardController {
public:
    explicit ScriptedCardController(MW_Controller* c) : MW_CardController(c, CardProfile(), true) {}

    long getContainers(std::vector<container_ptr>& list) override;
    long statusContainers(std::vector<container_ptr>& list) override;
    long signatureData(container_ptr& container, MW_PrivKeyObject* key, const bytes& data,
                       MW_Security::data_format format, MW_Security::padding_type padding, bytes& signature) override;
    long decipherData(container_ptr& container, MW_PrivKeyObject* key, const bytes& in, bytes& out) override;

    std::vector<container_ptr> script;  // what getContainers hands out
    std::vector<SignCall> calls;
    int statusCalls = 0;                 // containers probed on the card
    std::function<void(bytes&)> spoil;   // changes what the card answers
    std::atomic<int>* inside = nullptr;  // card steps running on this card at once
    std::atomic<bool>* overlapped = nullptr;
    bytes plain;  // what deciphering gives
};

// One container with a PIN (reference 1, 4 to 8 digits, "1234" on the card) and
// its keys; the objects belong to the rig.
struct KeySet {
    container_ptr container;
    MW_PrivKeyObject* priv = nullptr;
    MW_PubKeyObject* pub = nullptr;
    EVP_PKEY* key = nullptr;
    std::string pubPem;  // file with the public key
    std::string privPem;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A Driver on a fresh reader `name` whose card has PIN 1 = "1234" (and PUK 2),
    // with a scripted card controller in place.
    std::unique_ptr<Driver> open(const std::string& name, ctltest::MiniCard& card, ScriptedCardController** scripted);
    // Adds a container holding a key pair of `key` to the card's script.
    KeySet& addKeys(ScriptedCardController* s, Pkey key, int keyType, uint64_t usage = MW_Object::KEY_USAGE_SIGN,
                    uint64_t paddings = 0x07, uint64_t hashFormats = 0x3F);
    std::string file(const std::string& name, const bytes& content);
    // Runs a command; its output (stdout and stderr) and exit code.
    static int run(const std::string& command, std::string* output = nullptr);
    // The library's log from here on.
    size_t logMark();
    std::string logSince(size_t mark);

    std::string root;
    std::vector<std::unique_ptr<ctltest::MiniCard>> cards;
    std::vector<std::unique_ptr<MW_Object>> objects;
    std::vector<std::unique_ptr<KeySet>> keySets;
};

bytes text(const char* s);
bytes sha(const char* name, const bytes& data);  // digest with OpenSSL

}  // namespace drvtest
