#pragma once
// Library status codes. Every public operation of the card library returns 0 for
// success or one of these; lower layers (readers, command sets, secure channel)
// have small codes of their own that the controllers map into these.

constexpr long MW_LIB_SUCCESS = 0;
constexpr long MW_LIB_ERROR_GENERAL = -1100;
constexpr long MW_LIB_ERROR_NOT_SUPPORTED = -1101;
constexpr long MW_LIB_ERROR_INVALID_PARAMETER = -1102;
// A verify perform step that asks for the whole verify template (PIN-pad path).
constexpr long MW_LIB_ERROR_VERIFY_BY_TEMPLATE = -1109;
constexpr long MW_LIB_ERROR_APPLET_SELECT_FAILED = -1111;
constexpr long MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED = -1112;
constexpr long MW_LIB_ERROR_WRONG_FID_LENGTH = -1501;
constexpr long MW_LIB_ERROR_DATA_TOO_BIG = -1504;
constexpr long MW_LIB_ERROR_FILE_NOT_FOUND = -1505;
constexpr long MW_LIB_ERROR_TAG_NOT_FOUND = -1506;
constexpr long MW_LIB_ERROR_END_OF_FILE = -1507;
constexpr long MW_LIB_ERROR_FILE_DEACTIVATED = -1508;
constexpr long MW_LIB_ERROR_FILE_EXISTS = -1509;
constexpr long MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED = -1701;
constexpr long MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR = -1807;
constexpr long MW_LIB_ERROR_NO_READER = -1901;
constexpr long MW_LIB_ERROR_RESPONSE_INVALID = -1913;
constexpr long MW_LIB_ERROR_CARD_RESET = -1914;
constexpr long MW_LIB_ERROR_NO_CARD = -2001;
constexpr long MW_LIB_ERROR_CARD_NOT_RECOGNIZED = -2002;
constexpr long MW_LIB_ERROR_CARD_REMOVED = -2004;
constexpr long MW_LIB_ERROR_ALREADY_INITIALIZED = -2200;
constexpr long MW_LIB_ERROR_NO_FREE_KEY_ID = -2302;
constexpr long MW_LIB_ERROR_WRONG_PIN = -2305;
constexpr long MW_LIB_ERROR_PIN_BLOCKED = -2307;
constexpr long MW_LIB_ERROR_NO_CONTAINER = -2309;
constexpr long MW_LIB_ERROR_WRONG_PIN_LENGTH = -2310;
constexpr long MW_LIB_ERROR_PIN_NOT_FOUND = -2311;
constexpr long MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED = -2316;
constexpr long MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND = -2317;
constexpr long MW_LIB_ERROR_PINPAD_CANCELLED = -2318;
constexpr long MW_LIB_ERROR_PIN_MISMATCH = -2319;
constexpr long MW_LIB_ERROR_PINPAD_TIMEOUT = -2321;
constexpr long MW_LIB_ERROR_EMPTY_PASSWORD = -2323;
constexpr long MW_LIB_ERROR_PIN_REUSED = -2324;
