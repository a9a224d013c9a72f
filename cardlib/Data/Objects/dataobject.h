#pragma once

#include "Data/Objects/object.h"

class MW_DataObject : public MW_Object {
public:
    MW_DataObject();
    explicit MW_DataObject(MW_DataObject* source);
    ~MW_DataObject() override;

    // Stores the value as given; zero padding after the last BER-TLV element of a
    // well-formed value is dropped.
    void setData(bytes data);
    bytes getData() const { return value; }

    bytes objectId;
    bytes value;
    bool valueSet = false;
};
