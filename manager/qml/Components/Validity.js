.pragma library
// The validity state of a certificate from its "DD.MM.YYYY" dates (empty: no date,
// which counts as the start of the time scale).
// States: 0 UNDEFINED_EXP, 1 VALID, 2 VALID_FROM, 3 EXP_SOON, 4 EXPIRED.

var DAY_MS = 86400000

function parseDate(text) {
    if (text === undefined || text === "")
        return new Date(0)
    var parts = text.split(".")
    if (parts.length !== 3)
        return new Date(NaN)
    return new Date(Number(parts[2]), Number(parts[1]) - 1, Number(parts[0]))
}

function state(expire, validFrom, now) {
    if (now === undefined)
        now = new Date()
    var start = Math.round((parseDate(validFrom).getTime() - now.getTime()) / DAY_MS)
    if (start > 0)
        return 2
    var days = Math.round((parseDate(expire).getTime() - now.getTime()) / DAY_MS)
    if (isNaN(days))
        return 0
    if (days > 180)
        return 1
    if (days >= 1)
        return 3
    return 4
}

// The date a certificate line shows: its expiry once valid, else its start.
function shownDate(expire, validFrom, now) {
    if (now === undefined)
        now = new Date()
    return now.getTime() > parseDate(validFrom).getTime() ? expire : validFrom
}
