// Registration of an entity service: a component built over its DAO component.
#pragma once

#include "base/system/app_registry.hpp"

#define VELMORA_SERVICE_COMPONENT(Type, DaoType)                                \
    VELMORA_COMPONENT(Type, 200, [](::velmora::AppRegistry& app) {             \
        return std::make_shared<Type>(app.require<DaoType>());                  \
    })
