/*
 * Answers file reads and updates from byte vectors held in maps, so the data layer can be tested
 * without a card. An AID or path is first mapped to a DF name, and that name with the file ID
 * selects the content; a file put under a DF whose names were not added cannot be read. Tests fill
 * the maps and fault sets, run the code under test, then look at the counters or a snapshot. The
 * DER helpers at the end build file contents.
 */
#pragma once
// An in-memory card file system behind MW_Controller's file access, with faults
// on demand. It shares no code with the data layer: element boundaries for tagged
// reads are found by its own small length reader.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/errors.h"
#include "Controller/controller.h"

using bytes = std::vector<unsigned char>;

class FakeCard : public MW_Controller {
public:
    // A DF reachable under one or more names (application path, AID, 3F 00).
    void addDf(const std::string& df, std::vector<bytes> names)
    {
        for (const bytes& n : names) dfNames[n] = df;
    }
    void put(const std::string& df, const bytes& fid, const bytes& content) { files[{df, fid}] = content; }
    // Gives a reference, so tests can alter the stored bytes in place; an absent file throws
    // std::out_of_range.
    bytes& file(const std::string& df, const bytes& fid) { return files.at({df, fid}); }
    std::map<std::pair<std::string, bytes>, bytes> snapshot() const { return files; }

    long read(bytes& out, const bytes& aid, const bytes& fid, unsigned long offset, unsigned long length,
              unsigned long* fileSize, bool, bool, read_mode, bytes tag) override
    {
        ++reads;
        bytes* f = nullptr;
        long r = lookup(aid, fid, f);
        if (r != 0) return r;
        // Faults are keyed by file ID alone, so they hold whatever the DF, and they come after the
        // look-up: an absent file stays not found.
        if (denied.count(fid)) return MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
        if (deactivated.count(fid)) return MW_LIB_ERROR_FILE_DEACTIVATED;
        if (fileSize) *fileSize = f->size();
        if (offset > f->size()) return MW_LIB_ERROR_END_OF_FILE;
        // Length 0 means up to the end, and a longer request is cut short: offset 30 with length
        // 10 in a 32-byte file gives 2 bytes.
        size_t n = length == 0 ? f->size() - offset : std::min<size_t>(length, f->size() - offset);
        out.assign(f->begin() + static_cast<long>(offset), f->begin() + static_cast<long>(offset + n));
        if (!tag.empty()) {
            if (out.size() < tag.size() || !std::equal(tag.begin(), tag.end(), out.begin()))
                return MW_LIB_ERROR_TAG_NOT_FOUND;
            // The whole element must lie within the bytes just read, or the tag counts as not
            // found.
            size_t size = elementSize(out);
            if (size == 0) return MW_LIB_ERROR_TAG_NOT_FOUND;
            out.resize(size);
        }
        return MW_LIB_SUCCESS;
    }

    long update(bytes& data, const bytes& aid, const bytes& fid, unsigned long offset, bool, bool) override
    {
        // Counted before the fault check, so failed attempts use up a number too.
        ++updates;
        if ((failUpdate != 0 && updates == failUpdate) || failUpdates.count(updates))
            return MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR;
        bytes* f = nullptr;
        long r = lookup(aid, fid, f);
        if (r != 0) return r;
        // Files keep their size: an update running past the end is refused before a byte is
        // written.
        if (offset + data.size() > f->size()) return MW_LIB_ERROR_DATA_TOO_BIG;
        std::copy(data.begin(), data.end(), f->begin() + static_cast<long>(offset));
        return MW_LIB_SUCCESS;
    }

    std::map<bytes, std::string> dfNames;
    std::map<std::pair<std::string, bytes>, bytes> files;
    std::set<bytes> denied;
    std::set<bytes> deactivated;
    int reads = 0;
    int updates = 0;
    int failUpdate = 0;  // the Nth update (1-based) fails without writing
    std::set<int> failUpdates;  // more updates (1-based) that fail the same way

private:
    long lookup(const bytes& aid, const bytes& fid, bytes*& f)
    {
        if (fid.size() < 2) return MW_LIB_ERROR_WRONG_FID_LENGTH;
        auto df = dfNames.find(aid);
        if (df == dfNames.end()) return MW_LIB_ERROR_FILE_NOT_FOUND;
        auto it = files.find({df->second, fid});
        if (it == files.end()) return MW_LIB_ERROR_FILE_NOT_FOUND;
        // Points into the map, so writes through it change the stored file; it holds until that
        // entry is erased.
        f = &it->second;
        return MW_LIB_SUCCESS;
    }

    // Size of the DER element at the front (one-byte tags are all these cards use).
    static size_t elementSize(const bytes& d)
    {
        if (d.size() < 2) return 0;
        size_t len = d[1], head = 2;
        if (d[1] & 0x80) {
            size_t n = d[1] & 0x7F;
            if (n == 0 || n > 4 || d.size() < 2 + n) return 0;
            len = 0;
            // With the length bytes 82 01 F4 this gives 0x01F4, 500, after a head of 4 bytes.
            for (size_t i = 0; i < n; ++i) len = (len << 8) | d[2 + i];
            head = 2 + n;
        }
        return head + len <= d.size() ? head + len : 0;
    }
};

// DER building for fixtures: tag, minimal length, the parts one after the other.
inline bytes tlv(unsigned char tag, std::initializer_list<bytes> parts)
{
    bytes value;
    for (const bytes& p : parts) value.insert(value.end(), p.begin(), p.end());
    bytes out{tag};
    // A value of 127 bytes takes the length 7F, 128 takes 81 80 and 256 takes 82 01 00. Two length
    // bytes reach up to 65535.
    if (value.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(value.size()));
    } else if (value.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
        out.push_back(static_cast<unsigned char>(value.size() & 0xFF));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

inline bytes padded(bytes data, size_t size)
{
    // Also cuts data longer than size, so size must be at least the length of the content.
    data.resize(size, 0x00);
    return data;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
