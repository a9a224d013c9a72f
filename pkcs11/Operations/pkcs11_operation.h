#pragma once
// Multi-call operations of a session: an object search, a signature, a
// verification. A session keeps at most one operation of each type, in the order
// they were started; the routines of PKCS11 (getOperation, createOperation,
// deleteOperation) are the only way in and out of that list. Operations are held
// by shared pointers: a caller that still holds one keeps it alive after it has
// left the list. Callers hold the library lock.

class PKCS11_Operation {
public:
    enum operation_type : int {
        OPERATION_NONE = 0,
        OPERATION_FIND_OBJECTS = 1,
        OPERATION_SIGN = 2,
        OPERATION_VERIFY = 3,
    };

    explicit PKCS11_Operation(operation_type type) : type_(type) {}
    virtual ~PKCS11_Operation() = default;

    operation_type getOperationType() const { return type_; }

private:
    operation_type type_;
};
