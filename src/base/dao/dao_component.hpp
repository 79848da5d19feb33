// Registration of a DAO component: built from the database component, phase 30.
#pragma once

#include "base/db/data_conn_factory.hpp"
#include "base/system/app_registry.hpp"

#define VELMORA_DAO_COMPONENT(Type, order)                                    \
    VELMORA_COMPONENT(Type, order, [](::velmora::AppRegistry& app) {         \
        return std::make_shared<Type>(app.require<::velmora::DataConnFactory>()); \
    })
