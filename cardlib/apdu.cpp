/*
 * Builds, encodes and decodes smart card commands and stores their answers. A field setter runs
 * through change(), which applies the new value and then calls checkParameter(), so Lc, the case
 * and the extended flag follow the fields. encode() is the one encoder: getAPDU_vector() asks it
 * for the bytes, encodedSize() for the length alone. setAPDU_vector() goes the other way, and
 * setResponseAPDU_vector() puts an answer into the same object. The fields are public and can be
 * assigned past the setters, so encode() calls checkParameter() again before it uses them.
 */
#include "apdu.h"

#include "logger.h"

namespace {

const char* const kSource = "apdu";
constexpr int64_t kMaxLength = 65535;

void traceIn(const char* fn, int line)
{
    MW_LoggerC::call1(fn, kSource, line, MW_LOG_APDU);
}
void traceOut(const char* fn, int line)
{
    MW_LoggerC::end1(fn, kSource, line, MW_LOG_APDU);
}
void traceRet(const char* fn, int line, long rv)
{
    MW_LoggerC::ret1(fn, kSource, line, MW_LOG_APDU, static_cast<int>(rv));
}

// v big-endian in the fewest bytes that hold it (at least one).
std::vector<unsigned char> minimalBytes(uint64_t v)
{
    std::vector<unsigned char> out;
    // The body runs once even for 0, so 0 gives the single byte 00 that an Le of 0 needs. 300
    // (0x012C) gives 2C first and then 01 in front of it: 01 2C.
    do {
        out.insert(out.begin(), static_cast<unsigned char>(v & 0xFF));
        v >>= 8;
    } while (v != 0);
    return out;
}

// Reads at and at + 1 without a bounds check; the callers test the size first. 01 2C gives 1 * 256
// + 44 = 300.
int64_t bigEndian16(const SecureVector<unsigned char>& v, size_t at)
{
    return (static_cast<int64_t>(v[at]) << 8) | v[at + 1];
}

}  // namespace

MW_APDU::MW_APDU()
{
    traceIn("MW_APDU", __LINE__);
    traceOut("MW_APDU", __LINE__);
}

MW_APDU::MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2)
    : MW_APDU(cla, ins, p1, p2, SecureVector<unsigned char>(), -1)
{
}

MW_APDU::MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, long le)
    : MW_APDU(cla, ins, p1, p2, SecureVector<unsigned char>(), le)
{
}

MW_APDU::MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                 SecureVector<unsigned char> commandData)
    : MW_APDU(cla, ins, p1, p2, commandData, -1)
{
}

MW_APDU::MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                 SecureVector<unsigned char> commandData, long le)
{
    traceIn("MW_APDU", __LINE__);
    CLA = cla;
    INS = ins;
    P1 = p1;
    P2 = p2;
    // Lc starts as absent and checkParameter() raises it only when there is data. Empty
    // commandData therefore gives case 1 or 2, not CASE_INVALID, which needs an Lc of 0.
    Lc = -1;
    data.clear();
    data.append(commandData);
    commandData.clear();
    Le = le;
    checkParameter();
    traceOut("MW_APDU", __LINE__);
}

// update runs inside this call, so the setters' lambdas can capture their parameters by reference.
// checkParameter() has to come after it, since it derives Lc and the case from the new values.
template <typename F>
void MW_APDU::change(const char* name, int line, F&& update)
{
    traceIn(name, line);
    update();
    checkParameter();
    traceOut(name, line);
}

void MW_APDU::setCLA(unsigned char v)
{
    change("setCLA", __LINE__, [&] { CLA = v; });
}

void MW_APDU::setINS(unsigned char v)
{
    change("setINS", __LINE__, [&] { INS = v; });
}

void MW_APDU::setP1(unsigned char v)
{
    change("setP1", __LINE__, [&] { P1 = v; });
}

void MW_APDU::setP2(unsigned char v)
{
    change("setP2", __LINE__, [&] { P2 = v; });
}

void MW_APDU::setLe(long le)
{
    change("setLe", __LINE__, [&] { Le = le; });
}

void MW_APDU::setData(unsigned char b)
{
    change("setData", __LINE__, [&] {
        data.clear();
        data.push_back(b);
    });
}

void MW_APDU::setData(SecureVector<unsigned char> d)
{
    change("setData", __LINE__, [&] {
        data = d;
        d.clear();
    });
}

void MW_APDU::appendData(unsigned char b)
{
    change("appendData", __LINE__, [&] { data.push_back(b); });
}

void MW_APDU::appendData(SecureVector<unsigned char> d)
{
    change("appendData", __LINE__, [&] {
        data.append(d);
        d.clear();
    });
}

void MW_APDU::clearData()
{
    change("clearData", __LINE__, [&] { data.clear(); });
}

void MW_APDU::setResponseData(SecureVector<unsigned char> d)
{
    change("setResponseData", __LINE__, [&] {
        responseData.clear();
        responseData.append(d);
        d.clear();
    });
}

void MW_APDU::appendResponseData(SecureVector<unsigned char> d)
{
    change("appendResponseData", __LINE__, [&] {
        responseData.append(d);
        d.clear();
    });
}

void MW_APDU::clearResponseData()
{
    change("clearResponseData", __LINE__, [&] { responseData.clear(); });
}

void MW_APDU::setSW1(unsigned char v)
{
    change("setSW1", __LINE__, [&] { SW1 = v; });
}

void MW_APDU::setSW2(unsigned char v)
{
    change("setSW2", __LINE__, [&] { SW2 = v; });
}

void MW_APDU::checkParameter()
{
    if ((CLA & 0x0C) != 0) MW_LoggerC::log("checkParameter", kSource, __LINE__, MW_LOG_APDU, "Encrypted APDU");
    // Without data Lc is left alone, so an Lc set earlier survives and encode() can notice that
    // its data is missing.
    if (!data.empty()) Lc = static_cast<int64_t>(data.size());
    // Any negative length counts as absent.
    int64_t lc = Lc < 0 ? -1 : Lc;
    int64_t le = Le < 0 ? -1 : Le;
    // An Lc of 0 is grouped with an absent one: with an Le both are case 2, and only without an Le
    // does 0 become CASE_INVALID.
    if (lc <= 0) {
        if (le < 0) {
            apduCase = lc == 0 ? CASE_INVALID : CASE_1;
        } else {
            apduCase = le <= 255 ? CASE_2_SHORT : CASE_2_EXTENDED;
        }
    } else if (le <= 0) {
        // Le 0 beside data is filed under case 3 as well. encode() goes by Le itself and still
        // writes its zero bytes.
        apduCase = lc <= 255 ? CASE_3_SHORT : CASE_3_EXTENDED;
    } else {
        apduCase = (lc <= 255 && le <= 255) ? CASE_4_SHORT : CASE_4_EXTENDED;
    }
    // One long field is enough: Lc 5 with Le 256 is CASE_4_EXTENDED, and then both lengths are
    // written in two bytes.
    if (apduCase == CASE_2_EXTENDED || apduCase == CASE_3_EXTENDED || apduCase == CASE_4_EXTENDED) extended = true;
}

bool MW_APDU::setExtended(bool on)
{
    traceIn("setExtended", __LINE__);
    bool needed = Lc > 255 || Le > 255;
    bool rv = true;
    if (needed && !on) {
        extended = true;
        rv = false;
    } else {
        extended = on;
    }
    traceRet("setExtended", __LINE__, rv ? 1 : 0);
    return rv;
}

std::vector<unsigned char> MW_APDU::getLc_bytes() const
{
    traceIn("getLc_bytes", __LINE__);
    std::vector<unsigned char> out;
    if (Lc > 0) {
        // 5 becomes 05, or 00 05 when extended; 300 becomes 01 2C. The 00 marker in front of an
        // extended length is not part of this result; encode() adds it.
        out = minimalBytes(static_cast<uint64_t>(Lc));
        if (out.size() == 1 && extended) out.insert(out.begin(), 0x00);
    }
    traceOut("getLc_bytes", __LINE__);
    return out;
}

std::vector<unsigned char> MW_APDU::getLe_bytes() const
{
    traceIn("getLe_bytes", __LINE__);
    std::vector<unsigned char> out;
    if (Le >= 0) {
        out = minimalBytes(static_cast<uint64_t>(Le));
        if (out.size() == 1 && extended) out.insert(out.begin(), 0x00);
    }
    traceOut("getLe_bytes", __LINE__);
    return out;
}

// 0 can stand for failure because a valid command has at least its four header bytes. With out
// null the same checks and sums run but nothing is written.
size_t MW_APDU::encode(SecureVector<unsigned char>* out, const char** error)
{
    if (INS == 0) {
        *error = "Class or Instruction is incorrect in APDU";
        return 0;
    }
    checkParameter();
    if (Lc > kMaxLength || Le > kMaxLength) {
        *error = "APDU length fields are too big";
        return 0;
    }
    // checkParameter() has just set Lc from any data present, so this triggers only when Lc is
    // above 0 and data is empty, for example after clearData().
    if (Lc > 0 && static_cast<uint64_t>(Lc) != data.size()) {
        *error = "APDU data does not match Lc";
        return 0;
    }
    std::vector<unsigned char> lc = getLc_bytes();
    std::vector<unsigned char> le = getLe_bytes();
    bool lcPrefix = Lc > 0 && extended;
    // An extended command carries one 00 marker, in front of its first length field. With data
    // that field is Lc, so Le gets the marker only in case 2.
    bool lePrefix = Le >= 0 && extended && (apduCase == CASE_2_SHORT || apduCase == CASE_2_EXTENDED);
    size_t n = 4;
    if (Lc > 0) n += (lcPrefix ? 1 : 0) + lc.size() + data.size();
    if (Le >= 0) n += (lePrefix ? 1 : 0) + le.size();
    if (out != nullptr) {
        out->clear();
        SecureVector<unsigned char> encoded;
        // The writes below use the same conditions as the sums above, so at ends exactly at n. A
        // change to one side has to be made on the other too.
        encoded.resize(n);
        size_t at = 0;
        encoded[at++] = CLA;
        encoded[at++] = INS;
        encoded[at++] = P1;
        encoded[at++] = P2;
        if (Lc > 0) {
            if (lcPrefix) encoded[at++] = 0x00;
            for (unsigned char b : lc) encoded[at++] = b;
            for (unsigned char b : data) encoded[at++] = b;
        }
        if (Le >= 0) {
            if (lePrefix) encoded[at++] = 0x00;
            for (unsigned char b : le) encoded[at++] = b;
        }
        *out = encoded;
    }
    return n;
}

SecureVector<unsigned char> MW_APDU::getAPDU_vector()
{
    traceIn("getAPDU_vector", __LINE__);
    SecureVector<unsigned char> out;
    const char* error = nullptr;
    if (encode(&out, &error) == 0) {
        out.clear();
        MW_LoggerC::end2("getAPDU_vector", kSource, __LINE__, MW_LOG_ERROR, error);
        return out;
    }
    traceOut("getAPDU_vector", __LINE__);
    return out;
}

long MW_APDU::size()
{
    traceIn("size", __LINE__);
    if (INS == 0) {
        MW_LoggerC::ret2("size", kSource, __LINE__, MW_LOG_ERROR, 0, "APDU is incorrect");
        return 0;
    }
    long n = 4;
    if (Lc >= 1 && Lc <= 255) {
        n = static_cast<long>(Lc) + 5;
    } else if (Lc >= 256) {
        n = static_cast<long>(Lc) + 7;
    }
    if (Le >= 1 && Le <= 255) {
        n += 1;
    } else if (Le >= 256) {
        n += 3;
    }
    traceRet("size", __LINE__, n);
    return n;
}

// The null out makes encode() only count. checkParameter() still runs, so this call can raise the
// extended flag.
long MW_APDU::encodedSize()
{
    const char* error = nullptr;
    return static_cast<long>(encode(nullptr, &error));
}

bool MW_APDU::setAPDU_vector(SecureVector<unsigned char> apdu)
{
    traceIn("setAPDU_vector", __LINE__);
    const size_t n = apdu.size();
    auto fail = [&]() {
        apdu.clear();
        MW_LoggerC::ret2("setAPDU_vector", kSource, __LINE__, MW_LOG_ERROR, 0, "APDU size is incorrect");
        return false;
    };
    if (n <= 3) return fail();
    CLA = apdu[0];
    INS = apdu[1];
    P1 = apdu[2];
    P2 = apdu[3];
    bool surplus = false;
    if (n == 5) {
        Le = apdu[4];
    } else if (n >= 6 && apdu[4] != 0) {
        // Short form: Lc, data, optional one-byte Le.
        int64_t lc = apdu[4];
        Lc = lc;
        // For Lc 5 the data ends at 10: n 9 is refused, 10 has no Le, 11 has Le at index 10, and
        // from 12 on there is surplus, which is only logged.
        if (static_cast<int64_t>(n) < lc + 5) return fail();
        data.clear();
        data.append(apdu.data() + 5, static_cast<size_t>(lc));
        if (static_cast<int64_t>(n) > lc + 5) Le = apdu[static_cast<size_t>(lc + 5)];
        surplus = static_cast<int64_t>(n) > lc + 6;
    } else if (n == 7) {
        // Extended form without data: 00 and a two-byte Le.
        Le = bigEndian16(apdu, 5);
    } else if (n >= 8) {
        // Extended form with data: 00, a two-byte Lc, data, optional two-byte Le.
        int64_t lc = bigEndian16(apdu, 5);
        // For Lc 300: n 307 has no Le, 308 is refused, 309 has Le at index 307, and anything
        // longer has surplus.
        Lc = lc;
        // An extended Lc of 0 and a single byte where a two-byte Le belongs are not
        // encodings of any command.
        if (lc == 0 || static_cast<int64_t>(n) < lc + 7 || static_cast<int64_t>(n) == lc + 8) return fail();
        data.clear();
        data.append(apdu.data() + 7, static_cast<size_t>(lc));
        if (static_cast<int64_t>(n) >= lc + 9) Le = bigEndian16(apdu, static_cast<size_t>(lc + 7));
        surplus = static_cast<int64_t>(n) > lc + 9;
    } else if (n == 6) {
        // Five bytes and a zero Lc marker without its length: no command has this form.
        return fail();
    }
    if (surplus) {
        MW_LoggerC::log("setAPDU_vector", kSource, __LINE__, MW_LOG_ERROR, "APDU vector len is longer than expected");
    }
    apdu.clear();
    // The fields above were assigned directly, so the case and the extended flag are worked out
    // only now.
    checkParameter();
    traceRet("setAPDU_vector", __LINE__, 1);
    return true;
}

bool MW_APDU::setResponseAPDU_vector(SecureVector<unsigned char> response)
{
    traceIn("setResponseAPDU_vector", __LINE__);
    const size_t n = response.size();
    if (n < 2) {
        MW_LoggerC::ret2("setResponseAPDU_vector", kSource, __LINE__, MW_LOG_ERROR, 0,
                         "APDU response size is incorrect");
        return false;
    }
    // The status word is the last two bytes: in a 6-byte answer the data is bytes 0 to 3, SW1 is
    // byte 4 and SW2 byte 5.
    setSW1(response[n - 2]);
    setSW2(response[n - 1]);
    if (n >= 3) setResponseData(SecureVector<unsigned char>(response.data(), response.data() + (n - 2)));
    response.clear();
    checkParameter();
    traceRet("setResponseAPDU_vector", __LINE__, 1);
    return true;
}

std::vector<MW_APDU> MW_APDU::commandChain(unsigned long chunk)
{
    traceIn("commandChain", __LINE__);
    std::vector<MW_APDU> pieces;
    const size_t total = data.size();
    if (chunk == 0) {
        // Nothing can be cut into empty pieces: the command goes as one piece.
        MW_LoggerC::log("commandChain", kSource, __LINE__, MW_LOG_ERROR, "Chunk size is 0");
        chunk = total > 0 ? total : 1;
    }
    size_t offset = 0;
    // The strict comparison keeps the last piece from being empty: 8 bytes in chunks of 4 give two
    // pieces, 10 bytes give 4, 4 and 2. With no data the loop is skipped and a single piece
    // without data results.
    while (offset + chunk < total) {
        // Each piece works out its own Lc and extended flag in its constructor; the flag of this
        // command is not handed on.
        pieces.emplace_back(static_cast<unsigned char>(CLA | 0x10), INS, P1, P2,
                            SecureVector<unsigned char>(data.data() + offset, data.data() + offset + chunk));
        offset += chunk;
    }
    pieces.emplace_back(CLA, INS, P1, P2, SecureVector<unsigned char>(data.data() + offset, data.data() + total),
                        static_cast<long>(Le));
    traceOut("commandChain", __LINE__);
    return pieces;
}

void MW_APDU::log(bool response, bool isProtected, bool withText)
{
    SecureVector<unsigned char> dump;
    if (response) {
        if (!secretResponse) dump = responseData;
        dump.push_back(SW1);
        dump.push_back(SW2);
    } else {
        dump = getAPDU_vector();
    }
    MW_LoggerC::apdu("log", __LINE__, MW_LOG_APDU_DUMP, dump, response, isProtected, withText);
}

void MW_APDU::clear()
{
    traceIn("clear", __LINE__);
    CLA = 0;
    INS = 0;
    P1 = 0;
    P2 = 0;
    // Reset by hand, since emptying data does not bring Lc down.
    Lc = -1;
    Le = -1;
    apduCase = CASE_INVALID;
    extended = false;
    SW1 = 0;
    SW2 = 0;
    data.clear();
    responseData.clear();
    traceOut("clear", __LINE__);
}
