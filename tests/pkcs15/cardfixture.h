/*
 * Builds a PKCS#15 card in memory that code under test can walk from EF.DIR onwards by following
 * file paths. The Card constructor registers the DF names and then writes hand-assembled DER
 * through FakeCard: EF.DIR points to the ODF and TokenInfo, the ODF to the directory files, and
 * the directories to content files. Keys, certificates and PINs are linked by equal ID and auth ID
 * bytes, so a change to one entry can break a link held in another. More applications can be added
 * once the card is built.
 */
#pragma once
// A whole PKCS#15 application on the in-memory card: EF.DIR, TokenInfo, ODF, AODF
// with a PIN, its PUK and a security-officer PIN, PrKDF, PuKDF, CDF and DODF, and
// content files holding the openssl-made keys and certificates.

#include "Data/Container/container.h"
#include "fakecard.h"
#include "testutil.h"

namespace fx {

// The objects a container lists, as the card controllers see them.
inline std::vector<MW_Object*> objectsOf(const MW_Container& c)
{
    std::vector<MW_Object*> out;
    c.getObjects(out);
    return out;
}

const bytes kMf{0x3F, 0x00};
const bytes kAppPath{0x3F, 0x00, 0x50, 0x15};
const bytes kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const bytes kOdf{0x50, 0x31}, kTokenInfo{0x50, 0x32};
const bytes kPrKDF{0x44, 0x01}, kPuKDF{0x44, 0x02}, kCDF{0x44, 0x03}, kAODF{0x44, 0x04}, kDODF{0x44, 0x05};
const bytes kPubFile{0x44, 0x11}, kCertFile{0x44, 0x20}, kDataFile{0x44, 0x31};

// INTEGER content in two's complement, minimal.
inline bytes num(unsigned long v)
{
    // The do-while gives zero its one content byte, 00. Larger values go in most significant byte
    // first: 2048 becomes 08 00.
    bytes out;
    do {
        out.insert(out.begin(), static_cast<unsigned char>(v & 0xFF));
        v >>= 8;
    } while (v);
    // A set top bit would make the INTEGER negative, so 0x81 is written as 00 81.
    if (out[0] & 0x80) out.insert(out.begin(), 0x00);
    return out;
}

inline bytes pinEntry(const std::string& label, bytes authId, bytes parent, bytes pinFlags, unsigned min,
                      unsigned stored, unsigned max, unsigned char reference)
{
    // An empty parent leaves its element out altogether, as for the PUK and the SO PIN. In 07 80
    // the first byte counts unused bits, so one flag, bit 0, is set.
    bytes common = parent.empty()
                       ? tlv(0x30, {tlv(0x0C, {text(label)}), tlv(0x03, {{0x07, 0x80}})})
                       : tlv(0x30, {tlv(0x0C, {text(label)}), tlv(0x03, {{0x07, 0x80}}), tlv(0x04, {parent})});
    // The three lengths are plain INTEGERs told apart by position, so min, stored and max must
    // keep this order. The reference is one raw byte and would read as negative from 0x80 up.
    return tlv(0x30, {common, tlv(0x30, {tlv(0x04, {authId})}),
                      tlv(0xA1, {tlv(0x30, {tlv(0x03, {pinFlags}), tlv(0x0A, {{0x01}}), tlv(0x02, {num(min)}),
                                            tlv(0x02, {num(stored)}), tlv(0x02, {num(max)}), tlv(0x80, {{reference}}),
                                            tlv(0x04, {{0xFF}}), tlv(0x18, {text("20240131235959Z")}),
                                            tlv(0x30, {tlv(0x04, {kAppPath})})})})});
}

struct Card {
    FakeCard card;
    // Loaded before the constructor body runs, which needs the certificate sizes for the CDF
    // entries.
    bytes rsaCert = fixture("rsa.cert.der");
    bytes ecCert = fixture("ec.cert.der");
    bytes rsaSpki = fixture("rsa.spki.der");

    Card()
    {
        card.addDf("mf", {kMf});
        card.addDf("app", {kAppPath, kAid});
        card.put("mf", {0x2F, 0x00},
                 tlv(0x61, {tlv(0x4F, {kAid}), tlv(0x50, {text("Kelvanor eID")}), tlv(0x51, {kAppPath}),
                            tlv(0x73, {tlv(0x30, {tlv(0x04, {kOdf})}), tlv(0xA0, {tlv(0x04, {kTokenInfo})})})}));
        card.put("app", kTokenInfo,
                 tlv(0x30, {tlv(0x02, {{0x01}}), tlv(0x04, {{0x12, 0x34, 0x56, 0x78}}), tlv(0x0C, {text("Kelvanor")}),
                            tlv(0x80, {text("QES")}), tlv(0x03, {{0x06, 0x40}})}));
        // The CDF is listed first: the reader still puts the PrKDF first.
        card.put("app", kOdf,
                 cat({tlv(0xA4, {tlv(0x30, {tlv(0x04, {kCDF})})}), tlv(0xA0, {tlv(0x30, {tlv(0x04, {kPrKDF})})}),
                      tlv(0xA1, {tlv(0x30, {tlv(0x04, {kPuKDF})})}), tlv(0xA7, {tlv(0x30, {tlv(0x04, {kDODF})})}),
                      tlv(0xA8, {tlv(0x30, {tlv(0x04, {kAODF})})})}));
        // PIN1 names 02 as its parent, the PUK's own auth ID. Bit 6 of the flags (01 02) marks the
        // PUK and bit 7 (00 01) the SO PIN.
        card.put("app", kAODF,
                 padded(cat({pinEntry("PIN1", {0x01}, {0x02}, {0x03, 0x08}, 4, 8, 12, 0x01),
                             pinEntry("PUK", {0x02}, {}, {0x01, 0x02}, 8, 8, 8, 0x02),
                             pinEntry("SO PIN", {0x03}, {}, {0x00, 0x01}, 6, 0, 8, 0x03)}),
                        512));
        // The signing key's ID is itself wrapped in an OCTET STRING, so its value is 04 02 45 01,
        // the same four bytes the PuKDF and the Sign cert use. Both keys carry auth ID 01, that of
        // PIN1. Nothing is put at 4B 01 or 4B 02, so reading a key file ends in
        // MW_LIB_ERROR_FILE_NOT_FOUND.
        card.put(
            "app", kPrKDF,
            padded(cat({tlv(0x30,
                            {tlv(0x30, {tlv(0x0C, {text("Sign key")}), tlv(0x03, {{0x07, 0x80}}), tlv(0x04, {{0x01}})}),
                             tlv(0x30, {tlv(0x04, {tlv(0x04, {{0x45, 0x01}})}), tlv(0x03, {{0x05, 0x20}}),
                                        tlv(0x01, {{0xFF}}), tlv(0x03, {{0x03, 0xB8}}), tlv(0x02, {num(0x81)})}),
                             tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {{0x4B, 0x01}})}), tlv(0x02, {num(2048)})})})}),
                        tlv(0xA0,
                            {tlv(0x30, {tlv(0x0C, {text("Auth key")}), tlv(0x03, {{0x07, 0x80}}), tlv(0x04, {{0x01}})}),
                             tlv(0x30,
                                 {tlv(0x04, {{0x46, 0x01}}), tlv(0x03, {{0x07, 0x20, 0x80}}), tlv(0x02, {num(0x82)})}),
                             tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {{0x4B, 0x02}})})})})})}),
                   600));
        card.put(
            "app", kPuKDF,
            padded(tlv(0x30, {tlv(0x30, {tlv(0x0C, {text("Sign key")}), tlv(0x03, {{0x06, 0x40}})}),
                              tlv(0x30, {tlv(0x04, {tlv(0x04, {{0x45, 0x01}})}), tlv(0x03, {{0x00, 0x03}}),
                                         tlv(0x02, {num(0x81)})}),
                              tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {kPubFile})}), tlv(0x02, {num(2048)})})})}),
                   400));
        card.put("app", kPubFile, padded(rsaSpki, 600));
        // Index and length cut the shared certificate file: the second entry starts at
        // rsaCert.size(), so the order here must match the concatenation below.
        card.put("app", kCDF,
                 padded(cat({certEntry("Sign cert", {0x04, 0x02, 0x45, 0x01}, 0, rsaCert.size()),
                             certEntry("Auth cert", {0x46, 0x01}, rsaCert.size(), ecCert.size())}),
                        400));
        card.put("app", kCertFile, padded(cat({rsaCert, ecCert}), 4096));
        // Length 7 covers 04 05 and the five bytes of hello, leaving out the zero padding of the
        // 32-byte file.
        card.put("app", kDODF,
                 padded(tlv(0x30, {tlv(0x30, {tlv(0x0C, {text("Note")})}), tlv(0x30, {tlv(0x0C, {text("notes")})}),
                                   tlv(0xA1, {tlv(0x30, {tlv(0x04, {kDataFile}), tlv(0x80, {num(7)})})})}),
                        200));
        card.put("app", kDataFile, padded(tlv(0x04, {text("hello")}), 32));
    }

    // Lists one more application in EF.DIR, with its TokenInfo at 50 32 and its
    // ODF at 50 31 holding `odf`; `files` go into its DF.
    void addApplication(const std::string& df, const bytes& aid, const std::string& label, const bytes& odf,
                        std::initializer_list<std::pair<bytes, bytes>> files)
    {
        // The DF is reachable by AID alone, which is why its EF.DIR entry has no path element.
        card.addDf(df, {aid});
        bytes& dir = card.file("mf", {0x2F, 0x00});
        // The old content is copied into the list before the assignment, so EF.DIR grows by one
        // template at its end.
        dir =
            cat({dir, tlv(0x61, {tlv(0x4F, {aid}), tlv(0x50, {text(label)}),
                                 tlv(0x73, {tlv(0x30, {tlv(0x04, {kOdf})}), tlv(0xA0, {tlv(0x04, {kTokenInfo})})})})});
        card.put(df, kTokenInfo, tlv(0x30, {tlv(0x02, {{0x00}})}));
        card.put(df, kOdf, odf);
        for (const auto& f : files) card.put(df, f.first, f.second);
    }

    static bytes certEntry(const std::string& label, bytes id, unsigned long index, unsigned long length)
    {
        return tlv(0x30,
                   {tlv(0x30, {tlv(0x0C, {text(label)}), tlv(0x03, {{0x06, 0x40}})}), tlv(0x30, {tlv(0x04, {id})}),
                    tlv(0xA1, {tlv(0x30, {tlv(0x30, {tlv(0x04, {kCertFile}), tlv(0x02, {num(index)}),
                                                     tlv(0x80, {num(length)})})})})});
    }
};

}  // namespace fx
