#pragma once
// In-memory store of card file contents, owned by each card controller and living
// as long as it (that is, while the same card stays in the reader). Each entry
// holds one contiguous run of one card file: the bytes and the file offset where
// they start. An entry is found by its file identifier and its application (AID or
// DF path; empty for a file read without one), both compared whole. Nothing evicts
// entries; no lock (one controller thread at a time).

#include <cstdint>
#include <vector>

#include "Data/bytes.h"

class MW_CardObject {
public:
    enum types {
        TYPE_NONE = 0,  // only in the empty entry of a failed lookup
        TYPE_FILE = 1,  // content of a transparent card file
    };

    MW_CardObject() = default;
    // `toEnd`: the run reaches the end of the file (a whole file, or a read to its end).
    MW_CardObject(std::vector<uint8_t> fid, std::vector<uint8_t> subKey, std::vector<uint8_t> aid, types type,
                  MW_Bytes content, unsigned long start, bool toEnd = true);
    MW_CardObject(const MW_CardObject&) = default;
    MW_CardObject& operator=(const MW_CardObject&) = default;

    // Merges the run `data` at file offset `offset` into this entry. A run that
    // neither overlaps nor touches the cached one replaces it: an entry only ever
    // holds bytes read from the card, never filler for a gap.
    void setData(MW_Bytes data, unsigned long offset, bool toEnd = true);

    // True when the entry holds the file bytes [offset, offset + length); for
    // length 0 (to the end of the file) only when the run is known to reach it.
    bool covers(unsigned long offset, unsigned long length) const;
    unsigned long end() const { return start + static_cast<unsigned long>(content.size()); }

    types type = TYPE_NONE;
    MW_Bytes content;
    unsigned long start = 0;
    std::vector<uint8_t> aid;
    std::vector<uint8_t> subKey;
    std::vector<uint8_t> fid;
    bool toEnd = true;
};

class MW_CardObjects {
public:
    // A copy of the first matching entry, or an empty entry (TYPE_NONE).
    MW_CardObject getObject(MW_CardObject::types type, std::vector<uint8_t> fid, std::vector<uint8_t> subKey,
                            std::vector<uint8_t> aid) const;
    // Merges into the first matching entry, or appends a new one.
    void addObjects(MW_CardObject::types type, std::vector<uint8_t> fid, std::vector<uint8_t> subKey,
                    std::vector<uint8_t> aid, MW_Bytes content, unsigned long start, bool toEnd = true);
    // Appends a copy of the entry.
    void addObjects(MW_CardObject object);
    // Erases the entry that getObject would return for the same keys, so a lookup
    // after the removal never finds the content that was meant to go.
    void removeObjects(MW_CardObject::types type, std::vector<uint8_t> fid, std::vector<uint8_t> subKey,
                       std::vector<uint8_t> aid);
    // The applications under which entries of `fid` are held, each once, in the order
    // of their first entry.
    std::vector<std::vector<uint8_t>> applicationsOf(MW_CardObject::types type, const std::vector<uint8_t>& fid) const;
    // Drops every entry.
    void clear();
    size_t size() const { return objects.size(); }

private:
    static bool matches(const MW_CardObject& o, MW_CardObject::types type, const std::vector<uint8_t>& fid,
                        const std::vector<uint8_t>& subKey, const std::vector<uint8_t>& aid);

    std::vector<MW_CardObject> objects;
};
