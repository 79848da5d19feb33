#include <gtest/gtest.h>

#include "base/db_fixture.hpp"
#include "platform/service/service_device.hpp"

namespace velmora::test {
namespace service_device_test {

class DeviceServiceTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        started<DeviceDao>();
        service = app.require<DeviceService>();
    }
    entity::device::Model device(std::string id, std::string name) {
        entity::device::Model d{};
        d.id = std::move(id);
        d.name = std::move(name);
        d.host = "10.0.0.1";
        d.type = 1;
        return d;
    }
    std::shared_ptr<DeviceService> service;
};

TEST_F(DeviceServiceTest, the_local_device_is_read_by_id_but_never_listed) {
    // A table row under the local id (the local profile's write stores one)
    // stays out of both reads; the service itself refuses to insert it.
    run(dao<DeviceDao>()->insert(device("000000", "stored local")));
    EXPECT_THROW(run(service->insert(device("000000", "again"))), Error);
    run(service->insert(device("d1", "web")));

    auto local = run(service->find_by_id("000000"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->read()->name, "Local");
    EXPECT_EQ(local->read()->type, 0);
    EXPECT_TRUE(local->same(service->select_local_device()));

    auto all = run(service->find_all());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].read()->id, "d1");

    EXPECT_EQ(run(service->find_by_id("d1"))->read()->name, "web");
    EXPECT_FALSE(run(service->find_by_id("000000 ")));
}

}  // namespace
}  // namespace velmora::test
