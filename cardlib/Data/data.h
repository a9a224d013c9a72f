/*
 * Defines the base that a card layout derives from: virtual operations on containers and objects
 * that report their outcome as a long code, around one controller pointer set at construction.
 * Copying is deleted.
 */
#pragma once
// The card data layer: what a card controller asks of the card's data structures.

#include <memory>
#include <string>
#include <vector>

class MW_Controller;
class MW_Container;
class MW_Object;

class MW_Data {
public:
    explicit MW_Data(MW_Controller* controller) : controller(controller) {}
    MW_Data(const MW_Data&) = delete;
    MW_Data& operator=(const MW_Data&) = delete;
    virtual ~MW_Data();

    virtual long getContainers(std::vector<std::shared_ptr<MW_Container>>& containers);
    virtual long readObjects(std::vector<MW_Object*>& objects, std::vector<MW_Object*>& all);
    virtual long readObject(MW_Object* object, std::vector<MW_Object*>& all);
    virtual long deleteObject(MW_Object* object, bool removeContent);
    virtual long createObject(MW_Object* templ, MW_Container* container, MW_Object** created, bool writeContent,
                              bool appendContent);
    virtual long initContainer(std::shared_ptr<MW_Container>& container, std::string label);

    // Borrowed: the destructor does not delete it, so it must stay alive as long as the layer uses
    // it.
    MW_Controller* controller = nullptr;
};
