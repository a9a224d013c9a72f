// PACE terminal side against the worked example of ICAO Doc 9303 Part 11
// (PACE-ECDH-GM-AES-CBC-CMAC-128 on brainpoolP256r1) and the parameter choice,
// secret and nonce steps on their edge cases.

#include "CardController/Protocols/pacecontroller.h"
#include "Protocols/pacev2.h"
#include "sc_testutil.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

// Each line is a name and its fields, of which the last one counts; a repeated name takes the
// later line. A missing file gives an empty map, which the callers check first, because v[...] on
// an absent name quietly yields an empty string.
std::map<std::string, std::string> loadVectors()
{
    std::map<std::string, std::string> v;
    std::ifstream in(std::string(KELVANOR_VECTORS_DIR) + "/icao9303-pace-ecdh-gm.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, value, last;
        fields >> name;
        while (fields >> value) last = value;  // the value is the last field ("K = SHA-1(...) <value>")
        if (name == "K") name = "K";
        v[name] = last;
    }
    return v;
}

// A card that answers from a script and keeps what it was sent.
class ScriptedCard : public MW_PaceCardAccess {
public:
    Bytes cardAccess;
    std::vector<Bytes> answers;
    std::vector<Bytes> sent;

    long selectMasterFile() override { return 0; }
    long readCardAccess(std::vector<unsigned char>& content) override
    {
        content = cardAccess;
        return 0;
    }
    // Command n gets answer n of the script. The command is recorded before the check, so one
    // beyond the script still shows in sent, but gets an error and no answer. Selecting the master
    // file and reading EF.CardAccess have their own methods and are not recorded.
    long sendApdu(MW_APDU& c) override
    {
        sent.push_back(plain(c.getAPDU_vector()));
        if (sent.size() > answers.size()) return -1913;
        c.clearResponseData();
        c.setResponseAPDU_vector(SBytes(answers[sent.size() - 1]));
        return 0;
    }
    long destroySecureConnection() override { return 0; }
    long performSecureConnection(const SBytes&, DRIVER::TYPE_PASSWORD) override { return -1; }
};

// A SET of 20 bytes (14 hex) with one SEQUENCE of 18 (12 hex): 12 for the identifier, 3 for
// version 2 and 3 for domain 13 (0D).
const Bytes kCardAccessAes128Domain13 = hex("3114301206 0A 04007F00070202040202 020102 02010D");

// A TD3 machine-readable zone whose MRZ information is the example's.
std::string exampleMrz()
{
    // Both lines are filled up to 44 characters, 88 in all, a length calculateMRZInfo accepts. The
    // digest covers document number, birth date and expiry date with their check digits, 10 + 7 +
    // 7 characters of the second line, so the first line needs no name.
    std::string line1 = "P<UTO" + std::string(39, '<');
    std::string line2 = "T220001293UTO6408125F1010318";
    line2 += std::string(44 - line2.size(), '<');
    return line1 + line2;
}

// The worked example's mapping step, from the terminal's mapping data on: the chip's answer
// taken and the mapped generator.
void mapAsTheExample(MW_Pace& pace, const SBytes& mapping, std::map<std::string, std::string>& v)
{
    // Tag 81 carries the terminal's mapping key, 82 the chip's. prepareMappingNonce must have run
    // on the same object, because mappingNonce needs its private key, together with the chip's
    // point and the nonce, to get the new generator.
    EXPECT_EQ(toHex(mapping), "7C438141" + v["terminal_map_public"]);
    SBytes chipMapping = shex("7C438241" + v["chip_map_public"]);
    ASSERT_EQ(pace.mappingNonce(chipMapping), 0);
    Bytes generator;
    ASSERT_EQ(pace.getMappedGenerator(generator), 0);
    EXPECT_EQ(toHex(generator), v["mapped_generator"]);
}

TEST(PaceIcaoExample, WholeExchangeMatchesTheWorkedExample)
{
    auto v = loadVectors();
    ASSERT_FALSE(v.empty()) << "vector file not found in " << KELVANOR_VECTORS_DIR;

    ScriptedCard card;
    card.cardAccess = kCardAccessAes128Domain13;
    card.answers = {
        hex("9000"),
        hex("7C128010" + v["encrypted_nonce_z"] + "9000"),
        hex("7C438241" + v["chip_map_public"] + "9000"),
        hex("7C438441" + v["chip_ka_public"] + "9000"),
        hex("7C0A8608" + v["chip_token_T_IC"] + "9000"),
    };
    MW_Pace run;
    // The keys are used in the order given, mapping first, key agreement second. Without them the
    // run would draw random keys and no value of the example could match.
    run.setFixedEphemeralKeys({shex(v["terminal_map_private"]), shex(v["terminal_ka_private"])});
    MW_PaceController::pace_params params;
    const std::string mrz = exampleMrz();
    const std::vector<unsigned char> secret(mrz.begin(), mrz.end());
    ASSERT_EQ(MW_PaceController::performPACE(&card, SBytes(secret), DRIVER::PASSWORD_MRZ, &params, run), 0);

    // One MSE:Set AT and four General Authenticate. The MSE comparison skips the example's header
    // and length byte, because the length differs: 15 bytes of data (0F) become 18 (12) with the
    // three for the domain.
    ASSERT_EQ(card.sent.size(), 5u);
    // The example's MSE:Set AT names no domain; ours always adds 84 01 <domain>.
    EXPECT_EQ(toHex(card.sent[0]), "0022C1A412" + v["mse_set_at"].substr(10) + "84010D");
    EXPECT_EQ(toHex(card.sent[1]), v["general_authenticate_1"]);
    // Class byte 10 says that more commands of the chain follow. The length 45 hex is 69: four
    // bytes of tags and lengths, then a 65-byte point.
    EXPECT_EQ(toHex(card.sent[2]),
              "1086000045"
              "7C438141" +
                  v["terminal_map_public"] + "00");
    EXPECT_EQ(toHex(card.sent[3]),
              "1086000045"
              "7C438341" +
                  v["terminal_ka_public"] + "00");
    EXPECT_EQ(toHex(card.sent[4]), v["general_authenticate_4"]);

    EXPECT_EQ(toHex(params.encKey), v["KS_enc"]);
    EXPECT_EQ(toHex(params.macKey), v["KS_mac"]);
    EXPECT_EQ(toHex(params.ssc), std::string(32, '0'));
    EXPECT_EQ(params.cipher, 2);
    EXPECT_EQ(params.domainParameterId, 13);
    EXPECT_EQ(params.passwordType, DRIVER::PASSWORD_MRZ);
    EXPECT_EQ(toHex(params.password), v["K"]);
}

TEST(PaceIcaoExample, IntermediateValues)
{
    auto v = loadVectors();
    ASSERT_FALSE(v.empty());

    // K_pi from the MRZ digest.
    std::vector<SBytes> parts = {shex(v["K"]), shex("00000003")};
    SBytes kpi;
    // K_pi is the hash of K followed by the counter 00000003. For AES-128 that hash is SHA-1 with
    // 20 bytes, of which the first 16 are the key.
    ASSERT_EQ(MW_Pace::keyDerivation(parts, kpi, 2), 0);
    kpi.resize(16);
    EXPECT_EQ(toHex(kpi), v["K_pi"]);

    MW_Pace pace;
    MW_PaceController::pace_params params;
    // The digest K is itself the MRZ secret, so no MRZ text is needed here. The steps then run in
    // protocol order on one object, each using what the earlier ones left there.
    ASSERT_EQ(pace.verifySecret(&params, hex(v["K"]), DRIVER::PASSWORD_MRZ), 0);
    ASSERT_EQ(pace.selectPaceParams(&params, kCardAccessAes128Domain13), 0);
    SBytes mse;
    ASSERT_EQ(pace.mseSet(&params, mse), 0);
    pace.setFixedEphemeralKeys({shex(v["terminal_map_private"]), shex(v["terminal_ka_private"])});

    SBytes nonceResponse = shex("7C128010" + v["encrypted_nonce_z"]);
    ASSERT_EQ(pace.decryptNonce(&params, nonceResponse), 0);
    EXPECT_EQ(toHex(pace.getNonce()), v["nonce_s"]);

    SBytes mapping;
    ASSERT_EQ(pace.prepareMappingNonce(mapping), 0);
    mapAsTheExample(pace, mapping, v);

    SBytes agreement;
    ASSERT_EQ(pace.prepareKeyAgreement(agreement), 0);
    EXPECT_EQ(toHex(agreement), "7C438341" + v["terminal_ka_public"]);
    SBytes chipKey = shex("7C438441" + v["chip_ka_public"]);
    ASSERT_EQ(pace.keyAgreement(chipKey), 0);
    SBytes shared;
    ASSERT_EQ(pace.getSharedSecret(shared), 0);
    EXPECT_EQ(toHex(shared), v["shared_secret_K"]);

    // Needs the shared secret from keyAgreement. The terminal's token is a MAC under the new key
    // over the chip's public key, and the chip's token one over the terminal's, which is why the
    // two differ.
    ASSERT_EQ(pace.calculateSecretAndSessionKeys(&params), 0);
    SBytes token;
    ASSERT_EQ(pace.calculateToken(&params, token), 0);
    EXPECT_EQ(toHex(token), "7C0A8508" + v["terminal_token_T_IFD"]);
    EXPECT_EQ(pace.verifyToken(shex("7C0A8608" + v["chip_token_T_IC"]), &params), 0);
    Bytes wrongToken = hex("7C0A8608" + v["chip_token_T_IC"]);
    // One flipped bit must fail, and so must the correct token with a byte behind it: verifyToken
    // may not be content with eight matching bytes.
    wrongToken.back() ^= 1;
    EXPECT_NE(pace.verifyToken(SBytes(wrongToken), &params), 0);
    EXPECT_NE(pace.verifyToken(shex("7C0A8608" + v["chip_token_T_IC"] + "00"), &params), 0);
}

TEST(PaceSecrets, LengthsTypesAndMrzForms)
{
    // Code 4 is for a wrong length, 8 for a type that is not accepted. A refused secret is not
    // stored in params.
    struct {
        int type;
        size_t length;
        int expected;
    } cases[] = {
        {DRIVER::PASSWORD_CAN, 6, 0},
        {DRIVER::PASSWORD_CAN, 5, 4},
        {DRIVER::PASSWORD_CAN, 7, 4},
        {DRIVER::PASSWORD_MRZ, 20, 0},
        {DRIVER::PASSWORD_PUK, 8, 0},
        {DRIVER::PASSWORD_PUK, 6, 4},
        {3, 6, 8},
        {0, 6, 8},
    };
    for (const auto& c : cases) {
        MW_Pace pace;
        MW_PaceController::pace_params params;
        const Bytes secret(c.length, '1');
        EXPECT_EQ(pace.verifySecret(&params, secret, c.type), c.expected) << c.type << "/" << c.length;
        EXPECT_EQ(params.password.size(), c.expected == 0 ? c.length : 0u);
    }

    MW_Pace pace;
    struct {
        // 90, 72 and 88 are the sizes of the three zone formats: 3 lines of 30, 2 of 36 and 2 of
        // 44. A text of nothing but A passes, so check digits are not verified. On success the
        // text is replaced by its 20-byte digest; on failure it keeps its length.
        size_t length;
        int expected;
    } mrz[] = {{90, 0}, {72, 0}, {88, 0}, {89, 8}, {0, 8}};
    for (const auto& c : mrz) {
        std::vector<unsigned char> text(c.length, 'A');
        EXPECT_EQ(pace.calculateMRZInfo(text), c.expected) << c.length;
        EXPECT_EQ(text.size(), c.expected == 0 ? 20u : c.length);
    }
}

// The length bytes are fixed, so oidTail must be two bytes and domain one. The first tail byte
// names the mapping, 02 being generic mapping on elliptic curves, the second the cipher.
std::string paceInfo(const std::string& oidTail, const std::string& domain)
{
    // SEQUENCE { OID 04 00 7F 00 07 02 02 04 <tail>, INTEGER 2, INTEGER domain }
    return "3012060A04007F0007020204" + oidTail + "020102" + "0201" + domain;
}

std::string set(const std::string& content)
{
    // A single length byte holds up to 127, enough for two entries: 20 + 20 = 40, written 28.
    const size_t length = hex(content).size();
    char buffer[8];
    snprintf(buffer, sizeof(buffer), "%02zX", length);
    return "31" + std::string(buffer) + content;
}

TEST(PaceParameters, ChoiceFromCardAccess)
{
    // The higher cipher wins wherever it stands, and equal ciphers keep the first entry. Entries
    // with another mapping or protocol are passed over without an error. Domains are in hex: 0D is
    // 13, 12 is 18. Zero bytes after the SET are accepted, while FF there spoils the whole file.
    struct Case {
        const char* name;
        std::string content;
        int result;
        int cipher;
        int domain;
    } cases[] = {
        {"one AES-128 entry", set(paceInfo("0202", "0D")), 0, 2, 13},
        {"stronger second entry wins", set(paceInfo("0202", "0D") + paceInfo("0204", "0C")), 0, 4, 12},
        {"stronger first entry stays", set(paceInfo("0204", "0C") + paceInfo("0202", "0D")), 0, 4, 12},
        {"equal entries keep the first", set(paceInfo("0202", "0D") + paceInfo("0202", "0C")), 0, 2, 13},
        {"DH mapping is skipped", set(paceInfo("0102", "0D") + paceInfo("0202", "0E")), 0, 2, 14},
        {"integrated mapping is skipped", set(paceInfo("0402", "0D") + paceInfo("0204", "12")), 0, 4, 18},
        {"chip authentication info is skipped", set("300F060A04007F00070202030202020101" + paceInfo("0203", "10")), 0,
         3, 16},
        {"3DES", set(paceInfo("0201", "0B")), 0, 1, 11},
        {"zero padding after the file", set(paceInfo("0202", "0D")) + "0000", 0, 2, 13},
        {"only integrated mapping", set(paceInfo("0402", "0D")), MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
        {"entry without domain", set("300F060A04007F00070202040202020102"), MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
        {"lone entry on domain 8", set(paceInfo("0202", "08")), MW_PACE_STEP_ERROR_EC_TYPE, 0, 0},
        {"no identifier", "3103020102", MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
        {"empty", "", MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
        {"cut short", set(paceInfo("0202", "0D")).substr(0, 30), MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
        {"trailing FF", set(paceInfo("0202", "0D")) + "FF", MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
        {"inner length past its SET", "3105301206", MW_PACE_STEP_ERROR_ALGORITHM, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MW_Pace pace;
        MW_PaceController::pace_params params;
        params.encKey = shex("01");
        params.macKey = shex("02");
        params.ssc = shex("03");
        EXPECT_EQ(pace.selectPaceParams(&params, hex(c.content)), c.result);
        if (c.result == 0) {
            EXPECT_EQ(params.cipher, c.cipher);
            EXPECT_EQ(pace.getCipher(), c.cipher);
            EXPECT_EQ(params.domainParameterId, c.domain);
            EXPECT_EQ(pace.getProtocolOid(), *MW_Pace::protocolOidForCipher(c.cipher));
        }
        // Session keys are emptied once a PACEInfo was found, and only then.
        const bool found = c.result == 0 || c.result == MW_PACE_STEP_ERROR_EC_TYPE;
        // On domain 8 the entry was found and only its curve refused, so the old keys go. A file
        // without a usable entry leaves them in place.
        EXPECT_EQ(params.encKey.empty(), found);
    }
}

TEST(PaceParameters, MseDataAndNonceForms)
{
    MW_Pace pace;
    MW_PaceController::pace_params params;
    ASSERT_EQ(pace.verifySecret(&params, Bytes{'1', '2', '3', '4', '5', '6'}, DRIVER::PASSWORD_CAN), 0);
    ASSERT_EQ(pace.selectPaceParams(&params, hex(set(paceInfo("0202", "0D")))), 0);
    SBytes mse;
    ASSERT_EQ(pace.mseSet(&params, mse), 0);
    EXPECT_EQ(toHex(mse), "800A04007F0007020204020283010284010D");

    // Outer length 11 does not fit the 18 bytes inside, and 7D is the wrong tag. The row with 20
    // bytes behind a length of 16 passes the format check and fails in decryption, as 20 is not a
    // multiple of the block size.
    struct {
        std::string response;
        int expected;
    } nonces[] = {
        {"7C128010" + std::string(32, 'A'), 0},
        {"7C118010" + std::string(32, 'A'), MW_PACE_STEP_ERROR_NONCE_FORMAT},
        {"7C128010" + std::string(40, 'A'), MW_PACE_STEP_ERROR_CRYPTO},
        {"7D128010" + std::string(32, 'A'), MW_PACE_STEP_ERROR_NONCE_FORMAT},
        {"7C12", MW_PACE_STEP_ERROR_NONCE_FORMAT},
    };
    for (const auto& c : nonces) {
        MW_Pace run;
        MW_PaceController::pace_params p;
        ASSERT_EQ(run.verifySecret(&p, Bytes{'1', '2', '3', '4', '5', '6'}, DRIVER::PASSWORD_CAN), 0);
        ASSERT_EQ(run.selectPaceParams(&p, hex(set(paceInfo("0202", "0D")))), 0);
        SBytes data;
        ASSERT_EQ(run.mseSet(&p, data), 0);
        SBytes response = shex(c.response);
        EXPECT_EQ(run.decryptNonce(&p, response), c.expected) << c.response;
        EXPECT_EQ(run.getNonce().size(), c.expected == 0 ? 16u : 0u);
    }

    // 3DES is announced with its identifier and block length 8, but its nonce
    // is refused.
    MW_Pace des;
    MW_PaceController::pace_params p;
    ASSERT_EQ(des.verifySecret(&p, Bytes{'1', '2', '3', '4', '5', '6'}, DRIVER::PASSWORD_CAN), 0);
    ASSERT_EQ(des.selectPaceParams(&p, hex(set(paceInfo("0201", "0D")))), 0);
    SBytes data;
    ASSERT_EQ(des.mseSet(&p, data), 0);
    EXPECT_EQ(toHex(data), "800A04007F0007020204020183010284010D");
    EXPECT_EQ(des.getBlockSize(), 8);
    // A well-formed answer, 8 bytes for block length 8, so the refusal comes from the cipher and
    // not from the format.
    SBytes response = shex("7C0A8008" + std::string(16, 'A'));
    EXPECT_EQ(des.decryptNonce(&p, response), MW_PACE_STEP_ERROR_ALGORITHM);
}

// The mapping's key pair is made by prepareMappingNonce for the run as it stands: a fixed key
// out of range fails that step, parameters chosen again give a key on the new domain, and a
// run whose handle was freed makes none.
TEST(PaceMapping, TheKeyPairIsTheRunsAsItStands)
{
    auto v = loadVectors();
    ASSERT_FALSE(v.empty());
    enum End { BAD_FIXED_KEY, OTHER_DOMAIN, FREED };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"a fixed key out of range fails the mapping step", BAD_FIXED_KEY},
        {"parameters chosen again: the key is made for the new domain", OTHER_DOMAIN},
        {"freeHandle before the mapping", FREED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MW_Pace pace;
        MW_PaceController::pace_params params;
        ASSERT_EQ(pace.verifySecret(&params, hex(v["K"]), DRIVER::PASSWORD_MRZ), 0);
        ASSERT_EQ(pace.selectPaceParams(&params, kCardAccessAes128Domain13), 0);
        // setFixedEphemeralKeys only stores the keys. One out of range is noticed when
        // prepareMappingNonce makes the pair, so the nonce step before it still succeeds.
        if (c.end == BAD_FIXED_KEY)
            pace.setFixedEphemeralKeys({shex(std::string(64, 'F'))});  // above the curve's order
        else
            pace.setFixedEphemeralKeys({shex(v["terminal_map_private"]), shex(v["terminal_ka_private"])});
        // The mapping has to report an error here instead of using the released handle.
        if (c.end == FREED) {
            pace.freeHandle();
            SBytes mapping;
            EXPECT_NE(pace.prepareMappingNonce(mapping), 0);
            continue;
        }
        // The fixed keys set above survive the new choice, but the pair is made on the curve
        // chosen last.
        if (c.end == OTHER_DOMAIN)
            ASSERT_EQ(pace.selectPaceParams(&params, hex(set(paceInfo("0202", "0C")))), 0);  // P-256
        SBytes mse;
        ASSERT_EQ(pace.mseSet(&params, mse), 0);
        // The brainpool example's nonce still decrypts after the change to P-256, because its key
        // depends on the secret and the cipher, not on the curve.
        SBytes nonceResponse = shex("7C128010" + v["encrypted_nonce_z"]);
        ASSERT_EQ(pace.decryptNonce(&params, nonceResponse), 0);
        SBytes mapping;
        const int rc = pace.prepareMappingNonce(mapping);
        if (c.end == BAD_FIXED_KEY) {
            EXPECT_EQ(rc, MW_PACE_STEP_ERROR_KEY);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // A key on P-256 (the fixed scalar, made on that curve), not the brainpool one.
        ASSERT_EQ(mapping.size(), 4u + 65u);
        // The same scalar on another curve gives another point. Its 65 bytes start at index 4,
        // behind 7C 43 81 41, and must decode as a point of P-256.
        EXPECT_NE(toHex(mapping), "7C438141" + v["terminal_map_public"]);
        EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        EC_POINT* point = EC_POINT_new(p256);
        EXPECT_EQ(EC_POINT_oct2point(p256, point, &mapping[4], 65, nullptr), 1);
        EXPECT_EQ(EC_POINT_is_on_curve(p256, point, nullptr), 1);
        EC_POINT_free(point);
        EC_GROUP_free(p256);
    }
}

TEST(PaceController, RefusesBadArgumentsBeforeTalkingToTheCard)
{
    ScriptedCard card;
    card.cardAccess = kCardAccessAes128Domain13;
    MW_PaceController::pace_params params;
    // Preset as if left by an earlier run, to see it emptied. Otherwise a restore after the
    // refused call could still use the old secret.
    params.password = shex("313233343536");
    const Bytes fiveDigits = {'1', '2', '3', '4', '5'};
    EXPECT_EQ(MW_PaceController::performPACE(static_cast<MW_PaceCardAccess*>(nullptr), fiveDigits, DRIVER::PASSWORD_CAN,
                                             &params),
              MW_PACE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(MW_PaceController::performPACE(&card, fiveDigits, DRIVER::PASSWORD_CAN, nullptr),
              MW_PACE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(MW_PaceController::performPACE(&card, fiveDigits, DRIVER::PASSWORD_CAN, &params),
              MW_PACE_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(params.password.empty());
    const Bytes badMrz(89, 'A');
    EXPECT_EQ(MW_PaceController::performPACE(&card, badMrz, DRIVER::PASSWORD_MRZ, &params),
              MW_PACE_ERROR_INVALID_ARGUMENT);
    // sent records each APDU, so an empty list proves that none went out.
    EXPECT_TRUE(card.sent.empty());
    EXPECT_EQ(MW_PaceController::restorePACE(static_cast<MW_PaceCardAccess*>(nullptr), &params),
              MW_PACE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(MW_PaceController::restorePACE(&card, nullptr), MW_PACE_ERROR_INVALID_ARGUMENT);
}

}  // namespace
