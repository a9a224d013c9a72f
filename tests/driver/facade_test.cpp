// The facade's signing and verification: what each of the 16 algorithms hands the
// card, checked against the openssl tool; the facade's and the controller's
// refusals with their codes and messages; the card's answer checked before it is
// handed out; software verification including PSS; hashing.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <fstream>
#include <iterator>

#include "Common/errors.h"
#include "driver_fixture.h"

using namespace drvtest;

namespace {

// Gives the digest name as both the openssl tool and OpenSSL's lookup by name accept it.
// HASH_UNKNOWN yields an empty string, so callers must pick a digest themselves in that case.
const char* mdName(MW_Security::data_format f)
{
    switch (f) {
        case MW_Security::HASH_SHA1: return "sha1";
        case MW_Security::HASH_SHA224: return "sha224";
        case MW_Security::HASH_SHA256: return "sha256";
        case MW_Security::HASH_SHA384: return "sha384";
        case MW_Security::HASH_SHA512: return "sha512";
        default: return "";
    }
}

// A repeatable pattern, 3, 10, 17 and so on, wrapping at 256: byte 37 is 262 - 256 = 6. Tests
// choose n to be, or not to be, the length of a digest.
bytes message(size_t n)
{
    bytes m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

class FacadeTest : public DriverTest {
protected:
    // The order matters: the base SetUp provides root, where addKeys writes its PEM files, and
    // open sets scripted, which addKeys extends. Reading the containers comes last so that the
    // Driver knows both, RSA at index 0 and EC at index 1.
    void SetUp() override
    {
        DriverTest::SetUp();
        driver = open("Facade Reader 00", card, &scripted);
        rsa = &addKeys(scripted, makeRsa(2048), MW_Object::KEY_RSA);
        ec = &addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC);
        std::vector<container_ptr> list;
        ASSERT_EQ(driver->getContainers(list, false), 0);
        ASSERT_EQ(list.size(), 2u);
    }
    std::string cmdOut;
    // Declared before driver, so it is destroyed after it; the Driver's reader refers to this card
    // until the end.
    ctltest::MiniCard card;
    ScriptedCardController* scripted = nullptr;
    std::unique_ptr<Driver> driver;
    KeySet* rsa = nullptr;
    KeySet* ec = nullptr;
};

// Signs once with each algorithm and compares along two lines: the block recorded by the scripted
// card, and the finished signature as judged by the openssl tool. How the second check works
// depends on whether the scheme gives the same signature each time.
TEST_F(FacadeTest, EachAlgorithmGivesTheCardWhatOpenSslComputesOn)
{
    // 100 bytes is not the length of a digest from any of the five hashes, so an algorithm with a
    // hash format has to hash the message.
    const bytes msg = message(100);
    for (int alg = Driver::SIG_RSA_RAW; alg <= Driver::SIG_RSA_PSS_SHA512; ++alg) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        Driver::algorithm_info a{};
        ASSERT_TRUE(Driver::algorithmInfo(alg, a));
        const bool isRsa = a.keyType == MW_Object::KEY_RSA;
        KeySet& ks = isRsa ? *rsa : *ec;
        const char* md = mdName(a.format);
        // Without a hash format the caller gives a digest (or a block for raw RSA).
        const bytes data = a.format == MW_Security::HASH_UNKNOWN ? sha("sha256", msg) : msg;
        const std::string dataFile = file("data.bin", data);
        bytes sig;
        // Emptied for each algorithm so that the size check below proves exactly one signing
        // request.
        scripted->calls.clear();
        ASSERT_EQ(
            driver->signatureData(ks.container, ks.priv, data, static_cast<Driver::signature_alghoritm>(alg), sig), 0);
        EXPECT_EQ(driver->lastResult, 0);
        ASSERT_EQ(scripted->calls.size(), 1u);
        const SignCall& call = scripted->calls[0];
        const std::string sigFile = file("sig.bin", sig);
        std::string cmd;
        if (alg == Driver::SIG_RSA_RAW) {
            // Raw RSA input is padded on the left with zeros to the modulus length: a 32-byte
            // digest gets 224 zero bytes in front, 256 in all for the 2048-bit key.
            bytes block(256 - data.size(), 0);
            block.insert(block.end(), data.begin(), data.end());
            EXPECT_EQ(call.data, block);
            // Recovering without padding undoes the private key operation and returns the whole
            // block, leading zeros included, so it can be compared byte for byte.
            cmd = "openssl pkeyutl -verifyrecover -pubin -inkey " + ks.pubPem + " -pkeyopt rsa_padding_mode:none -in " +
                  sigFile + " -out " + root + "/rec.bin";
            ASSERT_EQ(run(cmd, &cmdOut), 0) << cmdOut;
            std::ifstream in(root + "/rec.bin", std::ios::binary);
            EXPECT_EQ(bytes(std::istreambuf_iterator<char>(in), {}), block);
        } else if (a.padding == MW_Security::PADDING_PKCS1) {
            // PKCS#1 v1.5 is deterministic: the card's signature equals OpenSSL's.
            const std::string hashName = a.format == MW_Security::HASH_UNKNOWN ? "sha256" : md;
            // Without a hash format the hash is worked out from the data: 32 bytes are reported to
            // the card as SHA-256.
            EXPECT_EQ(call.format, a.format == MW_Security::HASH_UNKNOWN ? MW_Security::HASH_SHA256 : a.format);
            // pkeyutl takes the finished digest and only wraps and signs it, while dgst hashes the
            // file itself. Each matches what the caller handed to the facade in that case.
            cmd =
                a.format == MW_Security::HASH_UNKNOWN
                    ? "openssl pkeyutl -sign -inkey " + ks.privPem + " -pkeyopt digest:sha256 -in " + dataFile
                    : "openssl dgst -" + hashName + " -sign " + ks.privPem + " -out " + root + "/ossl.bin " + dataFile;
            // The dgst command already names its output ahead of the input file; only the pkeyutl
            // form still lacks it.
            if (a.format == MW_Security::HASH_UNKNOWN) cmd += " -out " + root + "/ossl.bin";
            ASSERT_EQ(run(cmd, &cmdOut), 0) << cmdOut;
            std::ifstream in(root + "/ossl.bin", std::ios::binary);
            EXPECT_EQ(bytes(std::istreambuf_iterator<char>(in), {}), sig);
        } else if (a.padding == MW_Security::PADDING_PSS) {
            // The card does raw RSA over the EMSA-PSS block made on the host.
            EXPECT_EQ(call.padding, MW_Security::PADDING_NONE);
            EXPECT_EQ(call.format, MW_Security::HASH_UNKNOWN);
            // 256 bytes is the full modulus length, and an EMSA-PSS block ends in the fixed byte
            // 0xBC.
            ASSERT_EQ(call.data.size(), 256u);
            EXPECT_EQ(call.data.back(), 0xBC);
            EXPECT_EQ(sig.size(), 256u);
            const std::string digestFile = file("digest.bin", sha(md, msg));
            // The salt is random, so the signature cannot be compared with one from the tool and
            // is verified instead. A salt length of -1 means the digest length, so a block with
            // another salt length would fail here.
            cmd = "openssl pkeyutl -verify -pubin -inkey " + ks.pubPem + " -in " + digestFile + " -sigfile " + sigFile +
                  " -pkeyopt digest:" + md + " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:-1";
            EXPECT_EQ(run(cmd, &cmdOut), 0) << cmdOut;
            EXPECT_NE(cmdOut.find("Signature Verified Successfully"), std::string::npos) << cmdOut;
        } else {
            // ECDSA over the digest the card was given, which is OpenSSL's digest.
            const bytes digest = a.format == MW_Security::HASH_UNKNOWN ? data : sha(md, msg);
            // The digest arrives whole even when it is longer than the 32-byte order of P-256,
            // such as the 64 bytes of SHA-512. ECDSA signatures differ from run to run, which is
            // why the tool verifies rather than compares.
            EXPECT_EQ(call.data, digest);
            cmd = "openssl pkeyutl -verify -pubin -inkey " + ks.pubPem + " -in " + file("digest.bin", digest) +
                  " -sigfile " + sigFile;
            EXPECT_EQ(run(cmd, &cmdOut), 0) << cmdOut;
        }
    }
}

// Length alone decides: 32 bytes given to a SHA-256 algorithm are taken as a finished digest. A
// caller with a real 32-byte message therefore has to hash it first.
TEST_F(FacadeTest, DigestsOfTheRightLengthAreNotHashedAgain)
{
    const bytes digest = sha("sha256", message(40));
    bytes sig;
    ASSERT_EQ(driver->signatureData(ec->container, ec->priv, digest, Driver::SIG_ECDSA_SHA256, sig), 0);
    EXPECT_EQ(scripted->calls.back().data, digest);
    // A 51-byte SHA-256 DigestInfo without a hash format goes to the card unchanged.
    bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // 19 bytes of prefix and 32 of digest make the 51 bytes; the hash reported to the card below
    // is read from this structure, as the algorithm names none.
    info.insert(info.end(), digest.begin(), digest.end());
    ASSERT_EQ(driver->signatureData(rsa->container, rsa->priv, info, Driver::SIG_RSA_PKCS1, sig), 0);
    EXPECT_EQ(scripted->calls.back().data, info);
    EXPECT_EQ(scripted->calls.back().format, MW_Security::HASH_SHA256);
}

// Apart from the fault it names, each row's input is meant to pass, so the code and the message
// show which check refused it. Keep that when adding a row, or an earlier check may answer
// instead.
TEST_F(FacadeTest, RefusalsComeBeforeTheCardWithTheirCodeAndMessage)
{
    auto& other = addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC);
    auto& deriveOnly = addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC, MW_Object::KEY_USAGE_DERIVE);
    auto& nonRep = addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC, MW_Object::KEY_USAGE_NON_REPUDIATION);
    // Hash formats 1, 2, 8, 16, 32: no SHA-224.
    auto& noSha224 = addKeys(scripted, makeRsa(1024), MW_Object::KEY_RSA, MW_Object::KEY_USAGE_SIGN, 0x07, 0x3B);
    // PKCS#1 and PSS but no raw RSA: PSS cannot be done on this key.
    auto& noRaw = addKeys(scripted, makeRsa(1024), MW_Object::KEY_RSA, MW_Object::KEY_USAGE_SIGN, 0x06);
    // A 512-bit modulus has 64 bytes, and PKCS#1 v1.5 padding takes at least 11 of them, leaving
    // 53. A SHA-512 DigestInfo needs 19 + 64 = 83, so it cannot fit.
    auto& small = addKeys(scripted, makeRsa(512), MW_Object::KEY_RSA);
    const bytes d32 = sha("sha256", message(10));
    container_ptr none;

    // stored tells whether the refusal also overwrites lastResult. The first four rows, which fail
    // on the plain arguments, leave it alone; the others write their code to it.
    struct Row {
        const char* what;
        container_ptr container;
        MW_Object* key;
        bytes data;
        int algorithm;
        long code;
        const char* message;
        bool stored;
    } rows[] = {
        {"algorithm 0", ec->container, ec->priv, d32, 0, -1102, "Signature alghoritm is not supported", false},
        {"algorithm 17", ec->container, ec->priv, d32, 17, -1102, "Signature alghoritm is not supported", false},
        {"no key", ec->container, nullptr, d32, 11, -1102, "Key is nullptr", false},
        {"no data", ec->container, ec->priv, {}, 11, -1102, "Data is empty", false},
        {"no container", none, ec->priv, d32, 11, -2309, "Container is nullptr", true},
        {"key of another container", ec->container, other.priv, d32, 11, -1102, "Container do not have this object key",
         true},
        {"public key", ec->container, ec->pub, d32, 11, -1102, "Object is not a private key", true},
        {"RSA algorithm, EC key", ec->container, ec->priv, d32, 5, -1102, "Key type is not equal", true},
        {"neither sign nor non-repudiation", deriveOnly.container, deriveOnly.priv, d32, 11, -1102,
         "This key cannot be used for signing", true},
        {"SHA-224 not offered", noSha224.container, noSha224.priv, message(28), 4, -1112,
         "Signature alghoritm is not supported", true},
        {"PSS without raw RSA", noRaw.container, noRaw.priv, d32, 14, -1112, "Signature alghoritm is not supported",
         true},
        {"raw RSA longer than the modulus", rsa->container, rsa->priv, message(257), 1, -1102, "Invalid size of data",
         true},
        {"no DigestInfo, no digest length", rsa->container, rsa->priv, message(40), 2, -1100, "Cannot encode EMSA",
         true},
        {"SHA-512 DigestInfo on a 512-bit key", small.container, small.priv, sha("sha512", message(3)), 7, -1102,
         "Invalid size of datav", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A value no call returns, so that an untouched lastResult can be told from one that was
        // written.
        driver->lastResult = 4711;
        scripted->calls.clear();
        card.commands.clear();
        // Taken right before the call so that the message found afterwards belongs to this row and
        // not to an earlier one with the same text.
        const size_t mark = logMark();
        bytes sig = {1, 2, 3};
        EXPECT_EQ(driver->signatureData(r.container, r.key, r.data,
                                        static_cast<Driver::signature_alghoritm>(r.algorithm), sig),
                  r.code);
        EXPECT_EQ(driver->lastResult, r.stored ? r.code : 4711);
        EXPECT_TRUE(scripted->calls.empty());
        // The scripted signatureData sends a command for each signature, so an empty list confirms
        // that nothing got as far as the card.
        EXPECT_TRUE(card.commands.empty());
        // On a refusal the caller's output buffer keeps its old content.
        EXPECT_EQ(sig, (bytes{1, 2, 3}));
        EXPECT_NE(logSince(mark).find(r.message), std::string::npos) << logSince(mark);
    }
    // One of the two usages is enough.
    bytes sig;
    EXPECT_EQ(driver->signatureData(nonRep.container, nonRep.priv, d32, Driver::SIG_ECDSA_SHA256, sig), 0);
}

// A key signs, and its public key verifies, when its usage has sign or non-repudiation
// (or both, as a key generated for a qualified signature has); a key with neither is
// refused before the card. A public key that states no usage at all still verifies.
TEST_F(FacadeTest, UsageDecidesWhichKeysSignAndVerify)
{
    // signs is the expected outcome for the private key and verifies the one for the public key.
    // They differ only in the last row, where no usage is stated.
    struct Row {
        const char* what;
        uint64_t usage;
        bool signs, verifies;
    } rows[] = {
        {"sign", MW_Object::KEY_USAGE_SIGN, true, true},
        {"non-repudiation", MW_Object::KEY_USAGE_NON_REPUDIATION, true, true},
        {"sign and non-repudiation", MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION, true, true},
        {"derive", MW_Object::KEY_USAGE_DERIVE, false, false},
        {"encrypt and wrap", MW_Object::KEY_USAGE_ENCRYPT | MW_Object::KEY_USAGE_WRAP, false, false},
        {"no usage stated", 0, false, true},
    };
    const bytes digest = sha("sha256", message(21));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // addKeys gives both halves of the pair the same usage, so one row tests signing and
        // verification together.
        KeySet& ks = addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC, r.usage);
        scripted->calls.clear();
        bytes sig;
        EXPECT_EQ(driver->signatureData(ks.container, ks.priv, digest, Driver::SIG_ECDSA_SHA256, sig),
                  r.signs ? 0 : MW_LIB_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(scripted->calls.size(), r.signs ? 1u : 0u);
        // A signature of the key made by OpenSSL.
        ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + ks.privPem + " -in " + file("d.bin", digest) + " -out " + root +
                          "/s.bin",
                      &cmdOut),
                  0)
            << cmdOut;
        std::ifstream in(root + "/s.bin", std::ios::binary);
        const bytes opensslSig(std::istreambuf_iterator<char>(in), {});
        // The signature comes from the PEM file and not from the facade, so verification is also
        // tested for keys the facade refuses to sign with.
        EXPECT_EQ(driver->verifySignature(ks.container, ks.pub, digest, opensslSig, Driver::SIG_ECDSA_SHA256),
                  r.verifies ? 0 : MW_LIB_ERROR_INVALID_PARAMETER);
    }
}

// The scripted card signs correctly and spoil then damages the answer, so the error can only come
// from the check made on the way back to the caller.
TEST_F(FacadeTest, CardSignaturesThatDoNotParseAreErrors)
{
    struct Row {
        const char* what;
        bool rsaKey;
        std::function<void(bytes&)> spoil;
    } rows[] = {
        {"RSA block one byte short", true, [](bytes& s) { s.pop_back(); }},
        {"RSA block one byte long", true, [](bytes& s) { s.push_back(0); }},
        {"ECDSA DER with a third INTEGER", false,
         [](bytes& s) {
             // Appends the INTEGER 1 as the three bytes 02 01 01 and adds 3 to the SEQUENCE length
             // in s[1], so the outer length stays right and only the extra element is wrong. One
             // length byte is enough because a P-256 signature holds at most 70 bytes of content.
             s.insert(s.end(), {0x02, 0x01, 0x01});
             s[1] = static_cast<uint8_t>(s[1] + 3);
         }},
        {"ECDSA DER with trailing bytes", false, [](bytes& s) { s.push_back(0); }},
        {"ECDSA of the wrong length", false, [](bytes& s) { s.assign(63, 0x11); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        scripted->spoil = r.spoil;
        KeySet& ks = r.rsaKey ? *rsa : *ec;
        // The marker has to survive, since a signature that does not parse must not reach the
        // caller even in part.
        bytes sig = {9};
        EXPECT_EQ(driver->signatureData(ks.container, ks.priv, sha("sha256", message(5)),
                                        r.rsaKey ? Driver::SIG_RSA_PKCS1_SHA256 : Driver::SIG_ECDSA_SHA256, sig),
                  MW_LIB_ERROR_RESPONSE_INVALID);
        EXPECT_EQ(sig, bytes{9});
    }
    // A bare r || s from the card is handed out as DER, which OpenSSL verifies.
    scripted->spoil = [](bytes& der) {
        // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
        const unsigned char* p = der.data();
        ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        bytes raw(64);
        // Each number is padded on the left to 32 bytes, r at 0 to 31 and s at 32 to 63. Without
        // the padding a short r would move s out of its place.
        BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + 32, 32);
        ECDSA_SIG_free(s);
        der = raw;
    };
    const bytes digest = sha("sha256", message(5));
    bytes sig;
    ASSERT_EQ(driver->signatureData(ec->container, ec->priv, digest, Driver::SIG_ECDSA_SHA256, sig), 0);
    // 0x30 is the SEQUENCE tag that opens the DER form; the tool run below then checks the numbers
    // inside.
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey " + ec->pubPem + " -in " + file("d.bin", digest) +
                      " -sigfile " + file("s.bin", sig),
                  &cmdOut),
              0)
        << cmdOut;
}

TEST_F(FacadeTest, VerificationInSoftware)
{
    card.commands.clear();
    const bytes msg = message(77);
    const std::string msgFile = file("msg.bin", msg);
    // Runs the tool and returns the signature it wrote to o.bin. A dgst call has to name that file
    // in its own arguments; for other commands the option is appended here.
    auto opensslSig = [&](const std::string& args) {
        // dgst takes its options before the file, pkeyutl anywhere.
        const std::string out = args.rfind("dgst", 0) == 0 ? "" : " -out " + root + "/o.bin";
        EXPECT_EQ(run("openssl " + args + out, &cmdOut), 0) << cmdOut;
        std::ifstream in(root + "/o.bin", std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    };
    for (auto [alg, md] : {std::pair<int, const char*>{Driver::SIG_RSA_PSS_SHA256, "sha256"},
                           {Driver::SIG_RSA_PSS_SHA384, "sha384"},
                           {Driver::SIG_RSA_PSS_SHA512, "sha512"}}) {
        SCOPED_TRACE(md);
        const bytes digest = sha(md, msg);
        bytes sig = opensslSig("pkeyutl -sign -inkey " + rsa->privPem + " -in " + file("dg.bin", digest) +
                               " -pkeyopt digest:" + md + " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:-1");
        EXPECT_EQ(driver->verifySignature(rsa->container, rsa->pub, digest, sig,
                                          static_cast<Driver::signature_alghoritm>(alg)),
                  0);
        // The same signature is checked against the message itself. Its 77 bytes are no digest
        // length, so the verifier has to hash them first.
        EXPECT_EQ(
            driver->verifySignature(rsa->container, rsa->pub, msg, sig, static_cast<Driver::signature_alghoritm>(alg)),
            0);
        // One flipped bit makes a well-formed signature wrong. The answer is then 1, apart from
        // the negative codes for refused input, and it is stored in lastResult as well.
        sig[10] ^= 1;
        EXPECT_EQ(driver->verifySignature(rsa->container, rsa->pub, digest, sig,
                                          static_cast<Driver::signature_alghoritm>(alg)),
                  1);
        EXPECT_EQ(driver->lastResult, 1);
    }
    // PKCS#1 v1.5 and ECDSA from OpenSSL; P-256 with SHA-512 uses the digest's first 32 bytes.
    bytes sig = opensslSig("dgst -sha256 -sign " + rsa->privPem + " -out " + root + "/o.bin " + msgFile);
    EXPECT_EQ(driver->verifySignature(rsa->container, rsa->pub, msg, sig, Driver::SIG_RSA_PKCS1_SHA256), 0);
    // A 64-byte digest on a 32-byte curve, passed in already hashed.
    const bytes d512 = sha("sha512", msg);
    sig = opensslSig("pkeyutl -sign -inkey " + ec->privPem + " -in " + file("d512.bin", d512));
    EXPECT_EQ(driver->verifySignature(ec->container, ec->pub, d512, sig, Driver::SIG_ECDSA_SHA512), 0);
    // The last byte of the DER is the lowest byte of s, so the structure still parses and the
    // result is a mismatch, not an error.
    sig.back() ^= 1;
    EXPECT_EQ(driver->verifySignature(ec->container, ec->pub, d512, sig, Driver::SIG_ECDSA_SHA512), 1);

    EXPECT_TRUE(card.commands.empty()) << "verification never reaches the card";
    // A signature made through the facade verifies through it.
    ASSERT_EQ(driver->signatureData(rsa->container, rsa->priv, msg, Driver::SIG_RSA_PSS_SHA384, sig), 0);
    EXPECT_EQ(driver->verifySignature(rsa->container, rsa->pub, msg, sig, Driver::SIG_RSA_PSS_SHA384), 0);
    // Signing has just sent a command to the card; without clearing, the final check for an empty
    // list would fail.
    card.commands.clear();

    // 0 and 17 lie outside the range of algorithms. 4 and 10 can be used for signing, as the first
    // test shows, but are refused for verification, and lastResult stays untouched in all four
    // cases.
    for (int alg : {0, 4, 10, 17}) {
        SCOPED_TRACE(alg);
        driver->lastResult = 4711;
        EXPECT_EQ(
            driver->verifySignature(rsa->container, rsa->pub, msg, sig, static_cast<Driver::signature_alghoritm>(alg)),
            -1102);
        EXPECT_EQ(driver->lastResult, 4711);
    }
    MW_CertObject cert;
    // Put into the container first, so that the refusal is about the kind of object and not about
    // the object being foreign to the container.
    rsa->container->addObject(&cert);
    EXPECT_EQ(driver->verifySignature(rsa->container, &cert, msg, sig, Driver::SIG_RSA_PKCS1_SHA256), -1102);
    // cert lives on the stack and was handed over by address, so it has to be taken out before the
    // test returns.
    rsa->container->deleteObject(&cert);
    EXPECT_EQ(driver->verifySignature(rsa->container, rsa->priv, msg, sig, Driver::SIG_RSA_PKCS1_SHA256), -1102);
    EXPECT_TRUE(card.commands.empty()) << "verification never reaches the card";
}

// Hashing two parts must equal hashing them joined, here 33 + 64 = 97 bytes; the uneven first part
// keeps the boundary away from the hash's block size.
TEST_F(FacadeTest, HashingMatchesOpenSsl)
{
    const bytes a = message(33), b = message(64);
    bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    const std::string f = file("joined.bin", joined);
    for (auto [format, md] : {std::pair<MW_Security::data_format, const char*>{MW_Security::HASH_SHA1, "sha1"},
                              {MW_Security::HASH_SHA224, "sha224"},
                              {MW_Security::HASH_SHA256, "sha256"},
                              {MW_Security::HASH_SHA384, "sha384"},
                              {MW_Security::HASH_SHA512, "sha512"}}) {
        SCOPED_TRACE(md);
        ASSERT_EQ(run(std::string("openssl dgst -") + md + " -binary -out " + root + "/h.bin " + f, &cmdOut), 0);
        std::ifstream in(root + "/h.bin", std::ios::binary);
        const bytes expected(std::istreambuf_iterator<char>(in), {});
        bytes digest;
        EXPECT_EQ(driver->hashData(std::vector<bytes>{a, b}, format, digest), 0);
        EXPECT_EQ(digest, expected);
        EXPECT_EQ(driver->hashData(joined, format, digest), 0);
        EXPECT_EQ(digest, expected);
    }
    bytes digest = {7};
    // A single empty input is valid and gives the digest of the empty message, whereas an empty
    // list of parts, tested last, is refused.
    EXPECT_EQ(driver->hashData(bytes{}, MW_Security::HASH_SHA256, digest), 0);
    EXPECT_EQ(digest, sha("sha256", {}));
    digest = {7};
    EXPECT_EQ(driver->hashData(joined, MW_Security::HASH_UNKNOWN, digest), -1102);
    // A refused format leaves the output as it was.
    EXPECT_EQ(digest, bytes{7});
    EXPECT_EQ(driver->hashData(std::vector<bytes>{}, MW_Security::HASH_SHA256, digest), -1102);
}

TEST_F(FacadeTest, DecipheredDataNeverReachesTheLog)
{
    const bytes cipher = message(256);
    bytes out;
    EXPECT_EQ(driver->decipherData(rsa->container, rsa->priv, cipher, out), -1102);  // no derive usage
    // Changes the very object the Driver uses, as the container points to it, so the next call
    // passes the usage check without reading the containers again.
    rsa->priv->usage |= MW_Object::KEY_USAGE_DERIVE;
    scripted->plain = text("PLAINTEXT-SECRET-0123456789");
    const size_t mark = logMark();
    EXPECT_EQ(driver->decipherData(rsa->container, rsa->priv, cipher, out), 0);
    EXPECT_EQ(out, scripted->plain);
    const std::string log = logSince(mark);
    // Shows that the call did write to the log; without this the searches for the plaintext could
    // succeed on an empty log.
    EXPECT_NE(log.find("DATA TO DECIPHER"), std::string::npos);
    EXPECT_EQ(log.find("PLAINTEXT"), std::string::npos);
    // The first five letters, PLAIN, as hex bytes, with spaces here and without them in the next
    // search.
    EXPECT_EQ(log.find("50 4C 41 49 4E"), std::string::npos);
    EXPECT_EQ(log.find("504C41494E"), std::string::npos);
    EXPECT_EQ(driver->decipherData(rsa->container, rsa->priv, {}, out), -1102);
}

TEST_F(FacadeTest, FacadeAnswersAndSecureHeap)
{
    // Creating the Driver in SetUp has already set up OpenSSL's secure heap. The heap belongs to
    // the whole process, so the second Driver below has to notice that and skip it.
    EXPECT_EQ(CRYPTO_secure_malloc_initialized(), 1);
    const size_t mark = logMark();
    ctltest::MiniCard second;
    ScriptedCardController* s2 = nullptr;
    auto d2 = open("Facade Reader 01", second, &s2);
    EXPECT_NE(logSince(mark).find("secure_malloc is initialized, skip"), std::string::npos);
    EXPECT_EQ(d2->getReaderName(), "Facade Reader 01");

    // Started at 0 so that the -1 expected in both proves the call wrote them.
    int min = 0, max = 0;
    EXPECT_EQ(driver->getActivationCodeLength(min, max), 0);
    EXPECT_EQ(min, -1);
    EXPECT_EQ(max, -1);
    container_ptr c = rsa->container;
    driver->lastResult = 5;
    // The two refusals return the same code but differ in lastResult: initPassword leaves the 5 in
    // place, authenticateChip stores its code.
    EXPECT_EQ(driver->initPassword(c, text("1")), -1101);
    EXPECT_EQ(driver->lastResult, 5);
    EXPECT_EQ(driver->authenticateChip({}, 0), -1101);
    EXPECT_EQ(driver->lastResult, -1101);
    EXPECT_FALSE(driver->isPinPad());
    // A plain false answer counts as success and resets the error left by the call before.
    EXPECT_EQ(driver->lastResult, 0);

    // A constructor cannot return a code, so an empty reader name is reported through lastResult.
    Driver none("", CardProfile::CARD_DEFAULT, true, nullptr);
    EXPECT_EQ(none.lastResult, MW_LIB_ERROR_NO_READER);
}

TEST_F(FacadeTest, ContainersAndObjects)
{
    container_ptr out;
    // Indexes start at 0. With two containers 2 is already out of range, and the output pointer is
    // then cleared rather than left on the previous container.
    EXPECT_EQ(driver->getContainer(1, out), 0);
    EXPECT_EQ(out, ec->container);
    EXPECT_EQ(driver->getContainer(2, out), -1102);
    EXPECT_FALSE(out);
    EXPECT_EQ(driver->getContainer(-1, out), -1102);

    // The PUK container: its PIN record is the user container's PUK record.
    auto pukContainer = std::make_shared<MW_Container>();
    pukContainer->name = "PUK";
    pukContainer->flags = MW_Container::FLAG_PUK;
    pukContainer->pin = std::make_unique<MW_Container::pin_record>();
    pukContainer->pin->reference = 2;
    pukContainer->pin->minLength = 8;
    pukContainer->pin->maxLength = 8;
    pukContainer->pin->triesLeft = 3;
    // A plain pointer to the record inside pukContainer, which the script keeps alive. The parent
    // lookup and the PUK tries, 3 here, both depend on this link.
    rsa->container->puk = pukContainer->pin.get();
    scripted->script.push_back(pukContainer);
    std::vector<container_ptr> list;
    // Read again so that the Driver learns of the container just added to the script.
    ASSERT_EQ(driver->getContainers(list, true), 0);
    ASSERT_EQ(list.size(), 3u);
    container_ptr parent;
    EXPECT_EQ(driver->getParentContainer(rsa->container, parent), 0);
    EXPECT_EQ(parent, pukContainer);
    container_ptr p = ec->container;  // no PUK record: no parent, `p` untouched
    EXPECT_EQ(driver->getParentContainer(ec->container, p), MW_LIB_ERROR_NO_CONTAINER);
    // Unlike getContainer with a bad index, this lookup leaves the caller's pointer alone when it
    // fails.
    EXPECT_EQ(p, ec->container);
    p = pukContainer;
    EXPECT_TRUE(driver->isPUK(p));
    EXPECT_EQ(driver->getTriesLeft(rsa->container, true), 3);
    container_ptr nul;
    EXPECT_FALSE(driver->isLock(nul));
    EXPECT_EQ(driver->getTriesLeft(ec->container, true), MW_LIB_ERROR_GENERAL);  // "Puk is nullptr"

    driver->lastResult = 4711;
    EXPECT_EQ(driver->readDataObject(rsa->container, nullptr, false), -1102);
    // One null among the objects is enough to refuse the whole list, and lastResult is not
    // written.
    EXPECT_EQ(driver->readDataObjects(rsa->container, {rsa->pub, nullptr}, false), -1102);
    EXPECT_EQ(driver->lastResult, 4711);

    // Object list kept in step: deletion and creation go through the card controller.
    EXPECT_EQ(driver->deleteObject(rsa->container, rsa->pub), MW_LIB_ERROR_NOT_SUPPORTED);
    // The scripted controller does not implement deletion, so the card side refuses it; the object
    // must then stay in the container's list.
    EXPECT_TRUE(rsa->container->isObject(rsa->pub));
    MW_Object* created = nullptr;
    // Without a place to return the new object the call is refused as a bad parameter, before the
    // card controller gets to answer that creation is not supported.
    EXPECT_EQ(driver->createObject(rsa->pub, rsa->container, nullptr), -1102);
    EXPECT_EQ(driver->createObject(rsa->pub, rsa->container, &created), MW_LIB_ERROR_NOT_SUPPORTED);
    MW_Object* newPriv = nullptr;
    MW_Object* newPub = nullptr;
    // The first template has to be a private key: neither null nor a public key is accepted.
    EXPECT_EQ(driver->generateKeyPair(rsa->container, nullptr, nullptr, &newPriv, &newPub), -1102);
    EXPECT_EQ(driver->generateKeyPair(rsa->container, rsa->pub, nullptr, &newPriv, &newPub), -1102);
    MW_PubKeyObject pubTemplate;
    EXPECT_EQ(driver->generateKeyPair(rsa->container, rsa->priv, &pubTemplate, &newPriv, &newPub),
              MW_LIB_ERROR_NOT_SUPPORTED);
    // The template started out blank; its size and id were filled in from the private one before
    // the card controller refused, so they are set even though the call failed.
    EXPECT_EQ(pubTemplate.keySize, 2048u);  // the templates describe the same key
    EXPECT_EQ(pubTemplate.id, rsa->priv->id);
}

}  // namespace
