// Text forms of the cache channel: Base64, flat JSON objects, tag framing.
#include "Queue/queuecodec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace qc = MW_QueueCodec;

namespace {

std::string text(const SecureVector<unsigned char>& v)
{
    return std::string(v.begin(), v.end());
}
SecureVector<unsigned char> sv(const std::string& s)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return out;
}

TEST(QueueCodec, Base64Rfc4648Vectors)
{
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(qc::base64Encode(sv(v.first)), v.second);
        SecureVector<unsigned char> out;
        ASSERT_TRUE(qc::base64Decode(v.second.data(), v.second.size(), out)) << v.second;
        EXPECT_EQ(text(out), v.first);
    }
}

TEST(QueueCodec, Base64RejectsAnythingButTheStrictForm)
{
    for (const std::string& bad : std::vector<std::string>{
             "Zg", "Zg=", "Z===", "Zg=a", "=Zg=", "Zm9v\n", "Zm 9", "Zm9-", "Zg==Zg==", "Zh==", "Zm9=",
             // a bad character in a quad before the last one
             "Zm9vZm 9Zm9v", "Zm9v=m9vZm9v", "Zm9vZm9\xffZm9v", std::string("Zm9v\0m9vZm9v", 12)}) {
        SecureVector<unsigned char> out = sv("junk");
        EXPECT_FALSE(qc::base64Decode(bad.data(), bad.size(), out)) << bad;
        EXPECT_TRUE(out.empty()) << bad;
    }
}

// What OpenSSL's encoder writes, for every length up to a few quads and a long one.
TEST(QueueCodec, Base64ReadsWhatOpensslWrites)
{
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 47, 48, 49, 17000}) {
        std::vector<unsigned char> data(n);
        if (n > 0) {
            ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(n)), 1);
        }
        std::string encoded(4 * ((n + 2) / 3) + 1, '\0');
        const int length =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), data.data(), static_cast<int>(n));
        encoded.resize(static_cast<size_t>(length));
        SecureVector<unsigned char> out;
        ASSERT_TRUE(qc::base64Decode(encoded.data(), encoded.size(), out)) << n;
        EXPECT_EQ(out.toVector(), data) << n;
        EXPECT_EQ(qc::base64Encode(data.data(), data.size()), encoded) << n;
    }
}

TEST(QueueCodec, FlatObjects)
{
    MW_QueueFields f;
    ASSERT_TRUE(qc::parseFlatObject(
        " {\"encID\":\"BASE64AP/+\", \"msg\" : \"a\\\"b\\\\c\\/\\n\\u00e9\\ud83d\\ude00\", \"n\": 12.5e3,"
        " \"o\": {\"x\": [1, true, null, \"s\"]}, \"t\":\"has BASE64 inside\", \"e\":\"BASE64\"} ",
        f));
    EXPECT_EQ(text(f["encID"]), std::string("\0\xff\xfe", 3));
    EXPECT_EQ(text(f["msg"]), "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(text(f["t"]), "has BASE64 inside");
    EXPECT_TRUE(f["e"].empty());
    EXPECT_EQ(f.count("n") + f.count("o"), 0u);  // values that are not strings are skipped
    EXPECT_EQ(f.size(), 4u);

    // Long runs between escapes, and escapes at either end of a string.
    const std::string run(5000, 'x');
    ASSERT_TRUE(qc::parseFlatObject("{\"a\":\"\\n" + run + "\\\"" + run + "\\t\"}", f));
    EXPECT_EQ(text(f["a"]), "\n" + run + "\"" + run + "\t");

    // An escape or a control character at every place of an eight-byte step, and a string
    // that ends in an escaped backslash (its closing quote behind two backslashes).
    for (size_t k = 0; k < 18; ++k) {
        const std::string p(k, 'y');
        ASSERT_TRUE(qc::parseFlatObject("{\"a\":\"" + p + "\\\\\\\"" + p + "\xc3\xa9\",\"b\":\"" + p + "\\\\\"}", f)) << k;
        EXPECT_EQ(text(f["a"]), p + "\\\"" + p + "\xc3\xa9") << k;
        EXPECT_EQ(text(f["b"]), p + "\\") << k;
        EXPECT_FALSE(qc::parseFlatObject("{\"a\":\"" + p + "\x1f" + p + "\"}", f)) << k;
        EXPECT_FALSE(qc::parseFlatObject("{\"a\":\"" + p + "\\\"}", f)) << k;  // the last quote escaped
    }

    ASSERT_TRUE(qc::parseFlatObject("{}", f));
    EXPECT_TRUE(f.empty());
}

TEST(QueueCodec, FlatObjectsRejectMalformedText)
{
    const std::vector<std::string> bad = {
        "",
        "[]",
        "\"x\"",
        "{\"a\":\"b\"",
        "{\"a\":\"b\"} x",
        "{\"a\" \"b\"}",
        "{\"a\":\"b\",}",
        "{\"a\":\"b\",\"a\":\"c\"}",  // a key twice
        "{\"a\":\"BASE64Zg\"}",       // undecodable Base64
        "{\"a\":\"\\ud83d\"}",        // lone surrogate
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\q\"}",
        "{\"a\":\"x\ny\"}",  // raw control character
        "{\"a\":tru}",
        "{\"a\":1.}",
        "{\"a\":-}",
        "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}",  // too deep
    };
    for (const auto& t : bad) {
        MW_QueueFields f;
        EXPECT_FALSE(qc::parseFlatObject(t, f)) << t;
        EXPECT_TRUE(f.empty()) << t;
    }
}

// Many keys cost each their own length: a body at the limit with thousands of keys
// parses at once, one over the limit is refused unread. The bound is loose; before,
// every string sized a buffer to the rest of the text and 20,000 keys took seconds.
TEST(QueueCodec, FlatObjectsParseInLinearTimeUpToTheLimit)
{
    auto body = [](size_t keys, const std::string& value) {
        std::string out = "{";
        for (size_t i = 0; i < keys; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + value + "\"";
        return out + "}";
    };
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        size_t fields;
    };
    const std::string longValue(qc::kMaxTextBytes - 64, 'x');
    const std::vector<Case> cases = {
        {"20,000 keys, over the limit", body(20000, ""), false, 0},
        {"keys up to the limit", body(9000, ""), true, 9000},
        {"one value up to the limit", "{\"v\":\"" + longValue + "\"}", true, 1},
        {"one value over the limit", "{\"v\":\"" + longValue + std::string(64, 'x') + "\"}", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.text.size() <= qc::kMaxTextBytes, c.ok);
        MW_QueueFields fields;
        // The process's CPU time, not the wall clock: other work on a loaded machine does
        // not count, only the parser's own (quadratic parsing took minutes).
        const std::clock_t start = std::clock();
        for (int round = 0; round < 10; ++round) EXPECT_EQ(qc::parseFlatObject(c.text, fields), c.ok);
        EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 5.0);
        EXPECT_EQ(fields.size(), c.fields);
    }
}

TEST(QueueCodec, Tags)
{
    SecureVector<unsigned char> body, out;
    qc::appendTag(body, "rid", "UiA8MT4=");
    qc::appendTag(body, "res", "1");
    EXPECT_EQ(text(body), "<rid>UiA8MT4=</rid><res>1</res>");
    EXPECT_TRUE(qc::tagValue(body, "res", out));
    EXPECT_EQ(text(out), "1");
    EXPECT_FALSE(qc::tagValue(body, "val", out));
    EXPECT_FALSE(qc::tagValue(sv("</a>x<a>y"), "a", out));  // closing tag must follow the opening one
    EXPECT_TRUE(qc::tagValue(sv("<a></a>"), "a", out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(qc::contains(body, "UiA8"));
    EXPECT_FALSE(qc::contains(body, "CAN_"));
}

}  // namespace
