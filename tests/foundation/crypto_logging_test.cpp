// What MW_Security and MW_PKCS1 write to the library log: failures under the
// error category, and never a key, a plaintext or a digest input.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crypto_testutil.h"
#include "logger.h"
#include "paths/paths.h"
#include "pkcs1.h"
#include "security_lib.h"

using cryptotest::hex;
using Bytes = std::vector<unsigned char>;
using S = MW_Security;

namespace {

// Guards g_lines, which both the logger callback and the tests use.
std::mutex g_mutex;
std::vector<std::string> g_lines;

// Copies the text into g_lines, so the logger's buffer need not outlive the call. The second
// argument is not needed here.
void capture(const char* line, int)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
}

// Empties the store as it reads, so each call returns just what was logged since the one before.
// Tests rely on this to tie lines to a single operation.
std::string allLines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string all;
    for (const std::string& l : g_lines) all += l + "\n";
    g_lines.clear();
    return all;
}

// Sends the library log to capture for the length of a test and puts the logger and the root path
// back afterwards.
class CryptoLogging : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelvanor::paths::setRoot(tmp_.path());
        MW_Logger::setExternalLogger(capture);
        // Throws away lines left from before the test, including any written while the logger was
        // being set up.
        allLines();
    }
    void TearDown() override
    {
        MW_Logger::setExternalLogger(nullptr);
        MW_Logger::reset();
        kelvanor::paths::setRoot("");
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the root no longer
    // points to the directory when this object goes away.
    cryptotest::TempDir tmp_;
};

}  // namespace

TEST_F(CryptoLogging, FailuresAreWrittenUnderTheDefaultMask)
{
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, MW_LOG_DEFAULT_MASK);
    const Bytes key(16, 1), iv(16, 0), data(16, 2);
    Bytes out;
    ASSERT_EQ(S::encryptValue(S::CIPHER_AES_128_CBC, key, iv, data, out), 0);
    // Shows that success is silent under this mask, and leaves the store empty for the first
    // failing call.
    EXPECT_EQ(allLines(), "");  // the security category is off by default

    struct Case {
        const char* message;
        int code;
        // Held as a function so that the failure happens inside the loop, not while the table is
        // built; otherwise the lines of all cases would be mixed.
        std::function<int()> call;
    } cases[] = {
        {"Wrong encypt alghoritm", -2,
         [&] { return S::encryptValue(static_cast<S::encipherment_algorithm>(7), key, iv, data, out); }},
        {"Error on final decypt operation", -6,
         [&] { return S::decryptValue(S::CIPHER_AES_128_CBC, key, iv, Bytes(20), out); }},
        {"Wrong Crypto CMAC alghoritm", -2,
         [&] { return S::crypto_cmac(static_cast<S::encipherment_algorithm>(1), key, data, out); }},
        {"Invalid key size is to small", -1,
         [&] {
             // The 8-byte key is what gets refused; v and data have the sizes that succeed in the
             // next test.
             Bytes v(8);
             return S::crypto_mac(Bytes(8), v, data, out);
         }},
        {"Invalid operation", -1,
         [&] {
             Bytes a(8), b(8), v(8);
             return S::crypto_des(key, a, b, v, 2);
         }},
        {"Wrong hash alghoritm", -2, [&] { return S::hashValuesToKey(S::HASH_UNKNOWN, {data}, out); }},
        {"Hash wrong alg", -1, [&] { return MW_PKCS1::EMSA_v1_5_encode(data, 256, S::HASH_UNKNOWN, out, true); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.message;
        // Read once into a variable, because a second read would find the store already emptied.
        const std::string lines = allLines();
        EXPECT_NE(lines.find(c.message), std::string::npos) << lines;
        EXPECT_NE(lines.find("returning with: " + std::to_string(c.code)), std::string::npos) << lines;
    }
}

TEST_F(CryptoLogging, NoSecretReachesTheLogWithEveryCategoryOn)
{
    // All category bits are set and the debug and dump options added, so the search covers the
    // most talkative setting these options give.
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~0ULL);
    // The key and data are distinctive patterns, unlike the repeated bytes of the test above, so a
    // match in the log would hardly be chance.
    const Bytes key = hex("C0FFEE11223344556677889900AABBCC");
    const Bytes data = hex("5EC2E75EC2E75EC2E75EC2E75EC2E75E");
    const Bytes iv(16, 0);
    Bytes out, iv8(8, 0), a(16), b = data;
    ASSERT_EQ(S::encryptValue(S::CIPHER_AES_128_CBC, key, iv, data, out), 0);
    // A copy, since out is the destination of the next call, which brings the plaintext back into
    // it.
    const Bytes ct = out;
    ASSERT_EQ(S::decryptValue(S::CIPHER_AES_128_CBC, key, iv, ct, out), 0);
    ASSERT_EQ(S::crypto_cmac(S::CIPHER_AES_128_CBC, key, data, out), 0);
    ASSERT_EQ(S::crypto_mac(key, iv8, data, out), 0);
    ASSERT_EQ(S::crypto_des(key, a, b, iv8, 1), 0);
    ASSERT_EQ(S::hashValuesToKey(S::HASH_SHA256, {key, data}, out), 0);
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(data, 128, S::HASH_SHA256, out, true), 0);

    const std::string lines = allLines();
    // Without this line the search below would also pass on an empty log.
    EXPECT_NE(lines.find("called"), std::string::npos);  // tracing is on
    for (const Bytes& secret : {key, data}) {
        const std::string upper = cryptotest::toHex(secret);
        std::string lower = upper;
        for (char& ch : lower) ch = static_cast<char>(tolower(ch));
        std::string spaced;
        for (size_t i = 0; i < upper.size(); i += 2) spaced += upper.substr(i, 2) + " ";
        // The two short forms cover the first four bytes, with and without spaces, so a dump cut
        // off after the start of a secret is found too.
        for (const std::string& form : {upper, lower, spaced.substr(0, 12), upper.substr(0, 8)})
            EXPECT_EQ(lines.find(form), std::string::npos) << form;
    }
}
