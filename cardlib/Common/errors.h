#pragma once
// Every result code of the card library, named once. Each layer has its own
// set: the library codes (MW_LIB_*) are what the controllers, the data layer and
// `Driver` return; readers, command sets, secure messaging, PACE, IAS-ECC and the
// shared-cache clients have small codes of their own that the layer above maps
// into library codes. Codes of different layers can share a value, so a code's
// name is asked for together with its layer (`MW_ErrorDomain`).
//
// mwErrorName()/mwErrorText() give the constant's name and a short English text
// for log lines; an unknown code gives "UNKNOWN" / "unknown code".

enum class MW_ErrorDomain {
    Library,
    Reader,
    Card,
    SecureMessaging,
    PaceStep,
    Pace,
    IasEcc,
    Cache,
    Password,
    Security,
    Pkcs1,
    Asn1
};

const char* mwErrorName(long code, MW_ErrorDomain domain = MW_ErrorDomain::Library);
const char* mwErrorText(long code, MW_ErrorDomain domain = MW_ErrorDomain::Library);

// ---- Library (MW_Controller, card controllers, data layer, Driver) ----
// 0 success; negative codes grouped by hundreds: -11xx general, -15xx files and
// APDUs, -17xx/-18xx transmission, -19xx reader, -20xx card, -22xx state,
// -23xx PINs and containers.

constexpr long MW_LIB_SUCCESS = 0;
constexpr long MW_LIB_ERROR_GENERAL = -1100;
constexpr long MW_LIB_ERROR_NOT_SUPPORTED = -1101;
constexpr long MW_LIB_ERROR_INVALID_PARAMETER = -1102;
constexpr long MW_LIB_ERROR_OBJECT_EMPTY = -1108;
constexpr long MW_LIB_ERROR_VERIFY_BY_TEMPLATE = -1109;
constexpr long MW_LIB_ERROR_INVALID_OBJECT = -1110;
constexpr long MW_LIB_ERROR_APPLET_SELECT_FAILED = -1111;
constexpr long MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED = -1112;
constexpr long MW_LIB_ERROR_WRONG_FID_LENGTH = -1501;
constexpr long MW_LIB_ERROR_DATA_TOO_BIG = -1504;
constexpr long MW_LIB_ERROR_FILE_NOT_FOUND = -1505;
constexpr long MW_LIB_ERROR_TAG_NOT_FOUND = -1506;
constexpr long MW_LIB_ERROR_END_OF_FILE = -1507;
constexpr long MW_LIB_ERROR_FILE_DEACTIVATED = -1508;
constexpr long MW_LIB_ERROR_FILE_EXISTS = -1509;
// A write failed and putting back what it had changed failed too: the card's
// files may not agree with each other (a directory entry naming content that is
// not there).
constexpr long MW_LIB_ERROR_CARD_INCONSISTENT = -1510;
constexpr long MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED = -1701;
constexpr long MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR = -1807;
constexpr long MW_LIB_ERROR_NO_READER = -1901;
constexpr long MW_LIB_ERROR_RESPONSE_INVALID = -1913;
constexpr long MW_LIB_ERROR_CARD_RESET = -1914;
constexpr long MW_LIB_ERROR_RESPONSE_TOO_LONG = -1915;  // a 61xx answer chain that does not end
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
// The PIN changed but the card's PIN information (history, activation) did not follow.
constexpr long MW_LIB_ERROR_PIN_INFO_NOT_UPDATED = -2325;

// ---- Readers (MW_Reader and its implementations) ----
constexpr int MW_READER_SUCCESS = 0;
constexpr int MW_READER_ERROR_GENERAL = -1;
constexpr int MW_READER_ERROR_BEGIN_TRANSACTION = -2;
constexpr int MW_READER_ERROR_NOT_INITIALIZED = -3;
constexpr int MW_READER_ERROR_NOT_SUPPORTED = -4;
constexpr int MW_READER_ERROR_END_TRANSACTION = -5;
constexpr int MW_READER_ERROR_TRANSMIT = -6;
constexpr int MW_READER_ERROR_PASSWORD_TYPE = -7;
constexpr int MW_READER_ERROR_EMPTY_PASSWORD = -8;
constexpr int MW_READER_ERROR_UNKNOWN_DATA = -9;
constexpr int MW_READER_ERROR_PACE_STEP = -10;
constexpr int MW_READER_ERROR_CARD_REMOVED = -11;
constexpr int MW_READER_ERROR_NO_CARD = -12;
constexpr int MW_READER_ERROR_CANCELLED = -13;
constexpr int MW_READER_ERROR_TIMEOUT = -14;
constexpr int MW_READER_ERROR_EMPTY_NAME = -16;
constexpr int MW_READER_ERROR_NOT_IN_LIST = -17;
constexpr int MW_READER_ERROR_INVALID_ARGUMENT = -18;
constexpr int MW_READER_ERROR_DATA_TOO_LONG = -19;
constexpr int MW_READER_ERROR_STATUS_TIMEOUT = -21;
constexpr int MW_READER_ERROR_PIN_MISMATCH = -22;
constexpr int MW_READER_ERROR_PIN_LENGTH = -23;
constexpr int MW_READER_ERROR_CARD_RESET = -25;
constexpr int MW_READER_ERROR_NO_SERVICE = -26;  // the PC/SC service cannot be reached
constexpr int MW_READER_ERROR_PACE_DENIED = -27;
constexpr int MW_READER_ERROR_CARD_HELD = -28;  // another program holds a transaction on the card
constexpr int MW_READER_ERROR_NO_ANSWER = -29;  // the card gave no answer to a command and could not be connected again

// ---- Card command sets (MW_Card::checkSW and the builders) ----
constexpr int MW_CARD_ERROR_UNKNOWN_SW = -1;
constexpr int MW_CARD_ERROR_GENERAL = -2;
constexpr int MW_CARD_ERROR_DATA_CORRUPTED = -3;
constexpr int MW_CARD_ERROR_END_OF_FILE = -4;
constexpr int MW_CARD_ERROR_EXECUTION = -5;
constexpr int MW_CARD_ERROR_FUNCTION_NOT_SUPPORTED = -6;
constexpr int MW_CARD_ERROR_WRONG_LENGTH = -7;
constexpr int MW_CARD_ERROR_COMMAND_NOT_ALLOWED = -8;
constexpr int MW_CARD_ERROR_SECURITY_STATUS = -9;
constexpr int MW_CARD_ERROR_AUTH_METHOD_BLOCKED = -10;
constexpr int MW_CARD_ERROR_DATA_NOT_USABLE = -11;
constexpr int MW_CARD_ERROR_WRONG_PARAMETERS = -12;
constexpr int MW_CARD_ERROR_SM_DATA_INCORRECT = -13;
constexpr int MW_CARD_ERROR_FILE_NOT_FOUND = -14;
constexpr int MW_CARD_ERROR_RECORD_NOT_FOUND = -15;
constexpr int MW_CARD_ERROR_NOT_ENOUGH_MEMORY = -16;
constexpr int MW_CARD_ERROR_DATA_NOT_FOUND = -17;
constexpr int MW_CARD_ERROR_FILE_EXISTS = -18;
constexpr int MW_CARD_ERROR_INS_NOT_SUPPORTED = -19;
constexpr int MW_CARD_ERROR_CLA_NOT_SUPPORTED = -20;
constexpr int MW_CARD_ERROR_WRONG_LE = -21;
constexpr int MW_CARD_ERROR_WRONG_PATH_SIZE = -22;
constexpr int MW_CARD_ERROR_COUNT_TOO_BIG = -23;
constexpr int MW_CARD_ERROR_NOT_SUPPORTED = -24;
constexpr int MW_CARD_ERROR_FILE_TERMINATED = -25;
constexpr int MW_CARD_ERROR_NOT_ENOUGH_RAM = -26;
constexpr int MW_CARD_ERROR_NOT_ENOUGH_EEPROM = -27;
constexpr int MW_CARD_ERROR_CRYPTO_PROCESSOR = -28;
constexpr int MW_CARD_ERROR_APPLET_SELECT_FAILED = -29;
constexpr int MW_CARD_ERROR_FILE_DEACTIVATED = -30;
constexpr int MW_CARD_ERROR_SIGNATURE_VERIFICATION = -31;
constexpr int MW_CARD_ERROR_NO_VALID_DATA = -32;
constexpr int MW_CARD_ERROR_DATA_INVALID = -33;
constexpr int MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED = -34;
constexpr int MW_CARD_ERROR_WRONG_ALGORITHM = -35;

// ---- Hashes, ciphers and MACs (MW_Security) ----
constexpr int MW_SEC_SUCCESS = 0;
constexpr int MW_SEC_ERROR_GENERAL = -1;  // bad arguments, or the crypto library cannot run
constexpr int MW_SEC_ERROR_ALGORITHM = -2;
constexpr int MW_SEC_ERROR_INIT = -3;
constexpr int MW_SEC_ERROR_PADDING = -4;
constexpr int MW_SEC_ERROR_UPDATE = -5;
constexpr int MW_SEC_ERROR_FINAL = -6;
constexpr int MW_SEC_ERROR_CLEANUP = -7;
constexpr int MW_SEC_ERROR_SHA1 = -8;  // a step of the named hash failed
constexpr int MW_SEC_ERROR_SHA224 = -9;
constexpr int MW_SEC_ERROR_SHA256 = -10;
constexpr int MW_SEC_ERROR_SHA384 = -11;
constexpr int MW_SEC_ERROR_SHA512 = -12;

// ---- BER-TLV trees (MW_ASN1) ----
constexpr int MW_ASN1_SUCCESS = 0;
constexpr int MW_ASN1_ERROR_MALFORMED = -1;  // lengths or tags do not fit the data
constexpr int MW_ASN1_ERROR_ELEMENT = -2;    // an unreadable element, or no element on the path
constexpr int MW_ASN1_ERROR_EMPTY_TAG = -3;
constexpr int MW_ASN1_ERROR_NOT_PRIMITIVE = -4;
constexpr int MW_ASN1_ERROR_INDEX = -5;

// ---- EMSA-PKCS1-v1_5 blocks (MW_PKCS1) ----
constexpr int MW_PKCS1_SUCCESS = 0;
constexpr int MW_PKCS1_ERROR_ENCODE = -1;         // unknown hash, hash failure or a DigestInfo not built
constexpr int MW_PKCS1_ERROR_MODULUS_SHORT = -2;  // k below the DigestInfo length plus 11
constexpr int MW_PKCS1_ERROR_NOT_A_BLOCK = -3;    // no hash identifier, or not a valid block
constexpr int MW_PKCS1_ERROR_LONGER_THAN_K = -4;  // encoded bytes longer than the modulus

// ---- Secure messaging (MW_SecureMessaging) ----
constexpr long MW_SM_SUCCESS = 0;
constexpr long MW_SM_ERROR_INVALID_ARGUMENT = -3000;
constexpr long MW_SM_ERROR_SSC_EMPTY = -3001;
constexpr long MW_SM_ERROR_BAD_RESPONSE = -3002;
constexpr long MW_SM_ERROR_SESSION_KEY_EMPTY = -3003;
constexpr long MW_SM_ERROR_PADDING = -3004;
constexpr long MW_SM_ERROR_DO_MISSING = -3008;
constexpr long MW_SM_ERROR_MAC_MISMATCH = -3009;
constexpr long MW_SM_ERROR_CRYPTO = 17;

// ---- PACE protocol steps (MW_Pace); bit flags ----
constexpr int MW_PACE_STEP_SUCCESS = 0;
constexpr int MW_PACE_STEP_ERROR_KEY = 1;
constexpr int MW_PACE_STEP_ERROR_LENGTH = 4;
constexpr int MW_PACE_STEP_ERROR_SECRET_TYPE = 8;
constexpr int MW_PACE_STEP_ERROR_EMPTY_OID = 16;
constexpr int MW_PACE_STEP_ERROR_EC_TYPE = 32;
constexpr int MW_PACE_STEP_ERROR_ALGORITHM = 64;
constexpr int MW_PACE_STEP_ERROR_NONCE_FORMAT = 128;
constexpr int MW_PACE_STEP_ERROR_CRYPTO = 256;

// ---- PACE controller (MW_PaceController) ----
constexpr int MW_PACE_ERROR_SUCCESS = 0;
constexpr int MW_PACE_ERROR_READ_CARD_ACCESS = -1;
constexpr int MW_PACE_ERROR_INVALID_ARGUMENT = -2;
constexpr int MW_PACE_ERROR_MSE_SET = -3;
constexpr int MW_PACE_ERROR_GET_NONCE = -4;
constexpr int MW_PACE_ERROR_DECRYPT_NONCE = -5;
constexpr int MW_PACE_ERROR_PREPARE_MAPPING = -6;
constexpr int MW_PACE_ERROR_MAPPING = -7;
constexpr int MW_PACE_ERROR_KEY_AGREEMENT = -8;
constexpr int MW_PACE_ERROR_SESSION_KEYS = -9;
constexpr int MW_PACE_ERROR_TOKEN = -10;
constexpr int MW_PACE_ERROR_MUTUAL_AUTHENTICATE = -11;
constexpr int MW_PACE_ERROR_AUTHENTICATION_FAILED = -13;

// ---- IAS-ECC controller (MW_IASECCControler) ----
constexpr int MW_IASECC_SUCCESS = 0;
constexpr int MW_IASECC_ERROR_FAILED = -1;
constexpr int MW_IASECC_ERROR_INVALID_ARGUMENT = -2;
constexpr int MW_IASECC_ERROR_STEP = 8;

// ---- Shared per-card cache client (MW_Cache) ----
constexpr int MW_CACHE_OK = 0;
constexpr int MW_CACHE_ERROR = -1;           // the exchange failed, the service refused, or bad arguments
constexpr int MW_CACHE_DISABLED = -3;        // the client is switched off
constexpr int MW_CACHE_NOT_FOUND = -4;       // a read found no such item
constexpr int MW_CACHE_WRONG_RESPONSE = -5;  // a read's reply is malformed
constexpr int MW_CACHE_NO_REPLY = -6;        // no reply in time

// ---- CAN holder (MW_PasswordManager) ----
constexpr int MW_PASSWORD_OK = 0;
constexpr int MW_PASSWORD_ERROR = -1;            // any other failure
constexpr int MW_PASSWORD_NOT_IN_CACHE = -3;     // no CAN stored for the reader
constexpr int MW_PASSWORD_BAD_READER_NAME = -4;  // no reader name, or an empty value to store
