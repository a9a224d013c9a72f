/*
 * Keeps runs of card file bytes and tells whether a requested range is held. Lookups, merges and
 * removals share one matching rule and stop at the first fit in insertion order, so that order
 * decides between several fitting entries. Adding by keys merges into that entry, while adding a
 * ready-made entry appends without a search.
 */
#include "Controller/cardobjects.h"

#include <algorithm>

#include "Common/trace.h"
#include "logger.h"

MW_TRACE_SOURCE("Controller/cardobjects", MW_ErrorDomain::Library);

// The first three parameters share one type, so swapped arguments compile unnoticed: the order is
// fid, subKey, aid.
MW_CardObject::MW_CardObject(std::vector<uint8_t> fid_, std::vector<uint8_t> subKey_, std::vector<uint8_t> aid_,
                             types type_, MW_Bytes content_, unsigned long start_, bool toEnd_)
    : type(type_),
      content(std::move(content_)),
      start(start_),
      aid(std::move(aid_)),
      subKey(std::move(subKey_)),
      fid(std::move(fid_)),
      toEnd(toEnd_)
{
}

bool MW_CardObject::covers(unsigned long offset, unsigned long length) const
{
    const unsigned long e = end();
    if (type != TYPE_FILE || offset < start || offset > e) return false;
    // Since offset <= e here, the subtraction cannot wrap, and no sum of offset and length can
    // overflow. With start 10 and 20 bytes, offset 25 covers length 5 but not 6.
    return length == 0 ? toEnd : length <= e - offset;
}

// Takes the caller's function and line so that the trace points there.
static void dump(const char* function, int line, const char* title, const MW_Bytes& data, unsigned long offset)
{
    MW_LoggerC::log(function, mwTraceSource_.name, line, MW_LOG_CARD_OBJECTS | MW_LOG_DETAIL, title);
    MW_LoggerC::file(function, line, MW_LOG_CARD_OBJECTS | MW_LOG_DETAIL, {}, offset, data.dataVector(), false);
}

void MW_CardObject::setData(MW_Bytes data, unsigned long offset, bool newToEnd)
{
    dump(__FUNCTION__, __LINE__, "Update file conntent", data, offset);
    dump(__FUNCTION__, __LINE__, "File conntent before update", content, start);
    const unsigned long s = start;
    const unsigned long c = static_cast<unsigned long>(content.size());
    const unsigned long d = static_cast<unsigned long>(data.size());
    std::vector<uint8_t> cur = content.dataVector();
    std::vector<uint8_t> add = data.dataVector();
    std::vector<uint8_t> merged;
    unsigned long mergedStart = s;

    // Stands when the cached run is empty or dropped: only the new run's end counts then.
    bool mergedToEnd = newToEnd;
    if (s == 0 && c == 0) {
        merged = add;
        mergedStart = offset;
    } else if (offset <= s + c && offset + d >= s) {
        // The runs overlap or touch: the new bytes win where both hold some.
        const unsigned long lo = offset < s ? offset : s;
        const unsigned long hi = (offset + d) > (s + c) ? (offset + d) : (s + c);
        // No filler zero survives, since the runs overlap or touch. Cached [10, 30) with new [25,
        // 40) gives lo 10, hi 40 and 30 bytes; the new ones land at index 15.
        merged.assign(hi - lo, 0);
        std::copy(cur.begin(), cur.end(), merged.begin() + (s - lo));
        std::copy(add.begin(), add.end(), merged.begin() + (offset - lo));
        mergedStart = lo;
        // The end is known only if a run that stops at hi was known to reach it: putting [0, 10)
        // before a cached [10, 30) keeps the cached flag.
        mergedToEnd = (toEnd && s + c == hi) || (newToEnd && offset + d == hi);
    } else {
        // A gap between the runs: keep only the newer run.
        merged = add;
        mergedStart = offset;
    }
    content = MW_Bytes(merged);
    start = mergedStart;
    toEnd = mergedToEnd;
    dump(__FUNCTION__, __LINE__, "File conntent after update", content, start);
}

bool MW_CardObjects::matches(const MW_CardObject& o, MW_CardObject::types type, const std::vector<uint8_t>& fid,
                             const std::vector<uint8_t>& subKey, const std::vector<uint8_t>& aid)
{
    if (o.type != type) return false;
    if (o.fid != fid) return false;
    // An empty subKey in the request fits any entry; fid and aid have no such wildcard.
    if (!subKey.empty() && subKey != o.subKey) return false;
    // The application is part of the file's name: a file read without one (the MF's)
    // is never another application's file of the same identifier.
    return aid == o.aid;
}

MW_CardObject MW_CardObjects::getObject(MW_CardObject::types type, std::vector<uint8_t> fid,
                                        std::vector<uint8_t> subKey, std::vector<uint8_t> aid) const
{
    for (const MW_CardObject& o : objects) {
        if (!matches(o, type, fid, subKey, aid)) continue;
        MW_INFO(MW_LOG_CARD_OBJECTS, "Found match object");
        dump(__FUNCTION__, __LINE__, "Read file conntent", o.content, o.start);
        return o;
    }
    // Its TYPE_NONE makes covers() false for every range.
    return MW_CardObject();
}

void MW_CardObjects::addObjects(MW_CardObject::types type, std::vector<uint8_t> fid, std::vector<uint8_t> subKey,
                                std::vector<uint8_t> aid, MW_Bytes content, unsigned long start, bool toEnd)
{
    for (MW_CardObject& o : objects) {
        if (!matches(o, type, fid, subKey, aid)) continue;
        o.setData(content, start, toEnd);
        MW_INFO(MW_LOG_CARD_OBJECTS, "Update exist object");
        return;
    }
    // The keys are moved only now, because the search above compares them on each pass.
    objects.emplace_back(std::move(fid), std::move(subKey), std::move(aid), type, std::move(content), start, toEnd);
    MW_INFO(MW_LOG_CARD_OBJECTS, "Add object");
}

void MW_CardObjects::addObjects(MW_CardObject object)
{
    objects.push_back(std::move(object));
}

void MW_CardObjects::removeObjects(MW_CardObject::types type, std::vector<uint8_t> fid, std::vector<uint8_t> subKey,
                                   std::vector<uint8_t> aid)
{
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (!matches(*it, type, fid, subKey, aid)) continue;
        MW_INFO(MW_LOG_CARD_OBJECTS, "Found exist object");
        // erase invalidates the iterator, so the loop must end here.
        objects.erase(it);
        break;
    }
    // Written even when nothing matched.
    MW_INFO(MW_LOG_CARD_OBJECTS, "Remove object");
}

std::vector<std::vector<uint8_t>> MW_CardObjects::applicationsOf(MW_CardObject::types type,
                                                                 const std::vector<uint8_t>& fid) const
{
    std::vector<std::vector<uint8_t>> found;
    // Searching found drops repeats and keeps first-seen order: aids A, empty, A give A, empty.
    for (const MW_CardObject& o : objects)
        if (o.type == type && o.fid == fid && std::find(found.begin(), found.end(), o.aid) == found.end())
            found.push_back(o.aid);
    return found;
}

void MW_CardObjects::clear()
{
    objects.clear();
}
