// A scripted PKCS#11 module for the client's edge cases: two slots ("Reader A #0" on
// slot 0, "Reader B #1" on slot 1 with a PIN pad and a known card model), a token on
// each, three objects (one whose CKA_CLASS cannot be read, a certificate, a data
// object), a record of the calls the client made, and the answers of its PIN calls
// (fake_p11_state()). The table it hands out is a 3.0 table with the vendor entry
// C_SetCAN behind it, or a 2.40 one when asked.
#include <cstring>

#include "fake_p11.h"

extern "C" {
__attribute__((visibility("default"))) FakeP11State* fake_p11_state();
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);
}

namespace {

FakeP11State state;
CK_ULONG position = 0;

void pad(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::strlen(text));
}

CK_RV initialize(CK_VOID_PTR)
{
    return CKR_OK;
}
CK_RV finalize(CK_VOID_PTR)
{
    return CKR_OK;
}
CK_RV slotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (list) {
        list[0] = 0;
        list[1] = 1;
    }
    *count = 2;
    return CKR_OK;
}
CK_RV slotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    if (id > 1) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    pad(info->slotDescription, sizeof info->slotDescription, id == 0 ? "Reader A #0" : "Reader B #1");
    // Reader B holds a card of a known model (the module's model bits and the profile's id).
    info->flags = CKF_TOKEN_PRESENT | (id == 1 ? 0x200 | 0x88000000UL | 0x20000 : 0);
    return CKR_OK;
}
CK_RV tokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    if (id > 1) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    pad(info->label, sizeof info->label, id == 0 ? "Token A" : "Token B");
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | state.pinFlags;
    return CKR_OK;
}
CK_RV openSession(CK_SLOT_ID id, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h)
{
    *h = 100 + id;
    ++state.sessions;
    return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE)
{
    return CKR_OK;
}
CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG len)
{
    state.lastPinLength = len;
    return state.loginRv;
}
CK_RV setPin(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return state.setPinRv;
}
CK_RV initPin(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
{
    return state.initPinRv;
}
CK_RV logout(CK_SESSION_HANDLE)
{
    return CKR_OK;
}
CK_RV findInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    ++state.finds;
    position = 0;
    return CKR_OK;
}
CK_RV find(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG, CK_ULONG_PTR count)
{
    if (state.failFindObjects) return CKR_DEVICE_ERROR;
    *count = position < 3 ? 1 : 0;
    if (*count) objects[0] = ++position;
    return CKR_OK;
}
CK_RV findFinal(CK_SESSION_HANDLE)
{
    ++state.finals;
    return CKR_OK;
}
CK_RV attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attrs[i];
        const char* text = nullptr;
        if (a.type == CKA_PROFILE_ID) {  // object 1 of Reader A's sessions only
            if (object != 1 || session != 100) return CKR_ATTRIBUTE_TYPE_INVALID;
            const CK_ULONG profile = CKP_PUBLIC_CERTIFICATES_TOKEN;
            if (a.pValue) std::memcpy(a.pValue, &profile, sizeof profile);
            a.ulValueLen = sizeof profile;
            continue;
        }
        if (a.type == CKA_CLASS) {
            if (object == 1) return CKR_ATTRIBUTE_SENSITIVE;
            const CK_OBJECT_CLASS cls = object == 2 ? CKO_CERTIFICATE : CKO_DATA;
            if (a.pValue) std::memcpy(a.pValue, &cls, sizeof cls);
            a.ulValueLen = sizeof cls;
            continue;
        }
        if (object == 9) {  // found by no search: a length no card object has
            if (a.pValue) return CKR_BUFFER_TOO_SMALL;
            a.ulValueLen = 0x7FFFFFFFUL;
            continue;
        }
        if (a.type == CKA_LABEL) text = object == 1 ? "hidden" : object == 2 ? "cert" : "data";
        if (a.type == CKA_VALUE) text = object == 1 ? "secret" : object == 2 ? "DER" : "bytes";
        if (!text) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (a.pValue) std::memcpy(a.pValue, text, std::strlen(text));
        a.ulValueLen = std::strlen(text);
    }
    return CKR_OK;
}
CK_RV setCan(CK_SLOT_ID slot, CK_BYTE_PTR data, CK_ULONG len)
{
    state.setCanSlot = slot;
    state.setCanLength = len;
    std::memcpy(state.setCanBlock, data, len < sizeof state.setCanBlock ? len : sizeof state.setCanBlock);
    return CKR_PACE_SUCCESS;
}

CK_FUNCTION_LIST_3_0_VENDOR table()
{
    CK_FUNCTION_LIST_3_0_VENDOR t;
    std::memset(&t, 0, sizeof t);
    t.standard.C_Initialize = initialize;
    t.standard.C_Finalize = finalize;
    t.standard.C_GetSlotList = slotList;
    t.standard.C_GetSlotInfo = slotInfo;
    t.standard.C_GetTokenInfo = tokenInfo;
    t.standard.C_OpenSession = openSession;
    t.standard.C_CloseSession = closeSession;
    t.standard.C_Login = login;
    t.standard.C_Logout = logout;
    t.standard.C_SetPIN = setPin;
    t.standard.C_InitPIN = initPin;
    t.standard.C_FindObjectsInit = findInit;
    t.standard.C_FindObjects = find;
    t.standard.C_FindObjectsFinal = findFinal;
    t.standard.C_GetAttributeValue = attribute;
    t.C_SetCAN = setCan;
    return t;
}

CK_FUNCTION_LIST_3_0_VENDOR functions = table();

}  // namespace

FakeP11State* fake_p11_state()
{
    return &state;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    functions.standard.version.major = static_cast<CK_BYTE>(state.version == 3 ? 3 : 2);
    functions.standard.version.minor = static_cast<CK_BYTE>(state.version == 3 ? 0 : 40);
    *list = reinterpret_cast<CK_FUNCTION_LIST_PTR>(&functions.standard);
    return CKR_OK;
}
