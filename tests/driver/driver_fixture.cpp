/*
 * Puts a real Driver on a simulated reader and swaps its card controller for one that signs in
 * software, so tests choose the keys and see what the card is asked to do. open has to run first,
 * because it hands back the scripted controller that addKeys needs; addKeys then appends
 * containers to its script, and getContainers returns that script to the Driver. signatureData
 * records its input, sends one command to the simulated card and signs with the key's OpenSSL
 * object. Key files and test data go below root, which SetUp obtains.
 */
#include "driver_fixture.h"
#include "testkit.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Data/Container/container.h"
#include "apdu.h"
#include "logger.h"

namespace drvtest {

bytes text(const char* s)
{
    return bytes(s, s + std::strlen(s));
}

// The buffer starts at the largest digest size OpenSSL knows and is cut to the n bytes written, 32
// for sha256.
bytes sha(const char* name, const bytes& data)
{
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

Pkey makeRsa(int bits)
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

Pkey makeEc(const char* curve)
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// ---- scripted card ----

long ScriptedCardController::getContainers(std::vector<container_ptr>& list)
{
    // Copies shared pointers, so the Driver works on the same container objects as the script and
    // a change made by a test shows on both sides.
    list = script;
    return controller->statusContainers(list, true);
}

long ScriptedCardController::statusContainers(std::vector<container_ptr>& list)
{
    for (auto& c : list)
        if (c && c->pin) ++statusCalls;
    return MW_CardController::statusContainers(list);
}

long ScriptedCardController::signatureData(container_ptr&, MW_PrivKeyObject* key, const bytes& data,
                                           MW_Security::data_format format, MW_Security::padding_type padding,
                                           bytes& signature)
{
    // fetch_add returns the count before this call, so a nonzero value means another signature is
    // still running on this card. The yield further down gives other threads a chance to show such
    // an overlap.
    if (inside && inside->fetch_add(1) != 0 && overlapped) *overlapped = true;
    calls.push_back({data, format, padding});
    // The card sees a command for every signature (the test card answers 6D00).
    MW_APDU pso;
    pso.setCLA(0x00);
    pso.setINS(0x2A);
    pso.setP1(0x9E);
    pso.setP2(0x9A);
    pso.setData(SecureVector<unsigned char>(data));
    pso.checkParameter();
    controller->sendApdu(pso, true, false);
    std::this_thread::yield();

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key->pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    long result = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 ? 0 : MW_LIB_ERROR_GENERAL;
    if (result == 0 && key->keyType == MW_Object::KEY_RSA)
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                     padding == MW_Security::PADDING_PKCS1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING);
    size_t n = 0;
    if (result == 0 && EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1)
        result = MW_LIB_ERROR_GENERAL;
    bytes out(n);
    // The first call gave only an upper bound for n; this one sets the true length, and the resize
    // below drops the spare bytes, since an ECDSA signature in DER varies in length.
    if (result == 0 && EVP_PKEY_sign(ctx.get(), out.data(), &n, data.data(), data.size()) != 1)
        result = MW_LIB_ERROR_GENERAL;
    out.resize(n);
    if (result == 0 && spoil) spoil(out);
    signature = out;
    if (inside) inside->fetch_sub(1);
    return result;
}

long ScriptedCardController::decipherData(container_ptr&, MW_PrivKeyObject*, const bytes&, bytes& out)
{
    out = plain;
    return 0;
}

// ---- rig ----

void DriverTest::SetUp()
{
    root = ctltest::freshRoot();
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, ~0ULL);
}

void DriverTest::TearDown()
{
    MW_Logger::reset();
}

std::unique_ptr<Driver> DriverTest::open(const std::string& name, ctltest::MiniCard& card,
                                         ScriptedCardController** scripted)
{
    card.pins[1] = {text("1234"), 3, 3, 2};
    card.pins[2] = {text("98765432"), 3, 3, 0};
    ctltest::installReader(name, &card);
    auto d = std::make_unique<Driver>(name, CardProfile::CARD_DEFAULT, true, nullptr);
    EXPECT_EQ(d->lastResult, 0);
    // The raw pointer is taken before the move empties s. It must not be used after the Driver's
    // controller has let go of the object.
    auto s = std::make_unique<ScriptedCardController>(&d->getController());
    *scripted = s.get();
    d->getController().setCardController(std::move(s));
    return d;
}

KeySet& DriverTest::addKeys(ScriptedCardController* s, Pkey key, int keyType, uint64_t usage, uint64_t paddings,
                            uint64_t hashFormats)
{
    auto set = std::make_unique<KeySet>();
    auto c = std::make_shared<MW_Container>();
    c->name = "Container " + std::to_string(s->script.size() + 1);
    c->pin = std::make_unique<MW_Container::pin_record>();
    c->pin->reference = 1;
    c->pin->minLength = 4;
    c->pin->maxLength = 8;
    c->pin->triesLeft = c->pin->maxTries = 3;
    auto m = std::make_shared<MW_Container::mechanism_info>();
    m->keyTypes = 0x3FF;
    m->hashFormats = hashFormats;
    m->paddings = paddings;
    m->sign = m->verify = true;
    c->addMechanism(m);

    auto priv = std::make_unique<MW_PrivKeyObject>();
    // This second reference is for priv->pkey; the one key came with is dropped at the end, so
    // set->key stays valid only as long as priv's reference.
    EVP_PKEY_up_ref(key.get());
    priv->pkey = key.get();
    priv->keyType = keyType;
    priv->keySize = static_cast<uint64_t>(EVP_PKEY_get_bits(key.get()));
    priv->usage = usage;
    priv->id = {0x45, static_cast<uint8_t>(s->script.size() + 1)};
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free.
    const int n = i2d_PUBKEY(key.get(), &der);
    auto pub = std::make_unique<MW_PubKeyObject>();
    pub->keyType = keyType;
    EXPECT_EQ(pub->setPublicKeyFromRAW(bytes(der, der + n)), 0);
    OPENSSL_free(der);
    pub->usage = usage;
    pub->id = priv->id;
    c->addObject(priv.get());
    c->addObject(pub.get());

    set->container = c;
    set->priv = priv.get();
    set->pub = pub.get();
    set->key = key.get();
    // The container was given plain pointers to both objects, so the rig's list has to keep them
    // alive while the container is in use.
    objects.push_back(std::move(priv));
    objects.push_back(std::move(pub));

    const std::string base = root + "/key" + std::to_string(keySets.size());
    set->pubPem = base + "-pub.pem";
    set->privPem = base + "-priv.pem";
    FILE* f = std::fopen(set->pubPem.c_str(), "w");
    PEM_write_PUBKEY(f, key.get());
    std::fclose(f);
    f = std::fopen(set->privPem.c_str(), "w");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    key.release();  // owned by the objects now, one reference each
    EVP_PKEY_free(set->key);

    s->script.push_back(c);
    // The vector holds pointers, so the returned reference stays valid when later calls make it
    // grow.
    keySets.push_back(std::move(set));
    return *keySets.back();
}

std::string DriverTest::file(const std::string& name, const bytes& content)
{
    const std::string path = root + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
}

int DriverTest::run(const std::string& command, std::string* output)
{
    return testkit::run(command, output);
}

// Opened at the end, so the read position is the file size; a log that does not exist yet counts
// as 0.
size_t DriverTest::logMark()
{
    std::ifstream in(MW_Logger::get()->logFilePath(), std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

std::string DriverTest::logSince(size_t mark)
{
    std::ifstream in(MW_Logger::get()->logFilePath());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    return mark < all.size() ? all.substr(mark) : std::string();
}

}  // namespace drvtest
