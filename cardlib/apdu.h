#pragma once
// A card command (ISO/IEC 7816-4) and its answer.
//
// The command sets fill it (as a rule: default-construct or clear, then the setters),
// secure messaging rewrites it in place, the controller logs it and splits it by
// command chaining, and the readers turn it into bytes with getAPDU_vector() and store
// the answer with setResponseAPDU_vector(). Every setter recomputes Lc, the case and
// the extended-length flag.
//
// Lengths: Lc -1 means no data field; Le -1 means no Le field and Le 0 the maximum
// (encoded as zero bytes: 256 short, 65536 extended). Both encode values up to 65535;
// longer data is split with commandChain() first.
//
// size() and encodedSize(): size() is the length by the fixed formula
// 4 + (Lc: +1+Lc short, +3+Lc from 256) + (Le: +1 for 1..255, +3 from 256), which does
// not look at the extended flag; the controller compares it with the reader's limit.
// For some commands it differs from the real encoding (300 data bytes with Le 0:
// size() 307, encoding 309; 5 data bytes with Le 256: size() 13, encoding 14).
// encodedSize() is the exact number of bytes getAPDU_vector() produces.
#include <cstdint>
#include <vector>

#include "Data/bytes.h"

class MW_APDU {
public:
    enum apdu_case {
        CASE_INVALID = 0,  // Lc 0 with no Le; also a default-constructed or cleared APDU
        CASE_1 = 1,
        CASE_2_SHORT = 2,
        CASE_2_EXTENDED = 3,
        CASE_3_SHORT = 4,
        CASE_3_EXTENDED = 5,
        CASE_4_SHORT = 6,
        CASE_4_EXTENDED = 7,
    };

    unsigned char CLA = 0;
    unsigned char INS = 0;  // 0 marks a command that cannot be sent
    unsigned char P1 = 0;
    unsigned char P2 = 0;
    int64_t Lc = -1;
    SecureVector<unsigned char> data;
    int64_t Le = -1;
    int apduCase = CASE_INVALID;
    bool extended = false;
    SecureVector<unsigned char> responseData;
    unsigned char SW1 = 0;
    unsigned char SW2 = 0;
    // The response data is a secret (a CAN file, say): dumps show only SW1 SW2.
    bool secretResponse = false;

    MW_APDU();
    MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2);
    MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, long le);
    MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
            SecureVector<unsigned char> commandData);
    MW_APDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
            SecureVector<unsigned char> commandData, long le);
    // Copies and moves are deep; a move leaves its source unchanged.
    MW_APDU(const MW_APDU& other) = default;
    MW_APDU& operator=(const MW_APDU& other) = default;

    void setCLA(unsigned char v);
    void setINS(unsigned char v);
    void setP1(unsigned char v);
    void setP2(unsigned char v);
    // -1 removes Le.
    void setLe(long le);
    void setData(unsigned char b);
    void setData(SecureVector<unsigned char> d);
    void appendData(unsigned char b);
    void appendData(SecureVector<unsigned char> d);
    // Wipes and empties the data; Lc keeps its value until new data is set.
    void clearData();
    void setResponseData(SecureVector<unsigned char> d);
    void appendResponseData(SecureVector<unsigned char> d);
    void clearResponseData();
    void setSW1(unsigned char v);
    void setSW2(unsigned char v);

    // Recomputes Lc (the data length when there is data), the case and the extended flag.
    // The flag only rises here: it is cleared only by setExtended(false) or clear().
    void checkParameter();
    // Sets the extended flag. Clearing it is refused (false, the flag stays on) while
    // Lc or Le exceed 255.
    bool setExtended(bool on);
    std::vector<unsigned char> getLc_bytes() const;
    std::vector<unsigned char> getLe_bytes() const;
    // The encoded command; empty when INS is 0, when Lc announces data that is not
    // there, or when Lc or Le exceed 65535.
    SecureVector<unsigned char> getAPDU_vector();
    SecureVector<unsigned char> getAPDU() { return getAPDU_vector(); }
    // Length by the formula above; 0 when INS is 0.
    long size();
    // Exact length of getAPDU_vector() (0 when it would be empty).
    long encodedSize();
    // Reads an encoded command into the fields; false on a length fault.
    bool setAPDU_vector(SecureVector<unsigned char> apdu);
    // Splits a response into response data, SW1 and SW2; false (nothing changed) below 2 bytes.
    bool setResponseAPDU_vector(SecureVector<unsigned char> response);
    // The command cut into pieces of at most chunk data bytes, all but the last with the
    // chaining bit (CLA | 0x10) and no Le; the last keeps the command's CLA and Le.
    std::vector<MW_APDU> commandChain(unsigned long chunk);
    // Dumps the command (or the response data with SW1 SW2) through the logger.
    void log(bool response, bool isProtected, bool withText);
    void clear();

private:
    // Traces the setter, applies the change and recomputes the lengths.
    template <typename F>
    void change(const char* name, int line, F&& update);
    // Encodes into out (when not null) and returns the encoded length, or 0 with a
    // reason in *error when the command cannot be encoded.
    size_t encode(SecureVector<unsigned char>* out, const char** error);
};
