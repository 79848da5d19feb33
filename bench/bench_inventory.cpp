// Device tree of 10,000 devices in 100 groups, and import of a 5,000-host
// OpenSSH client configuration.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/service/service_device.hpp"
#include "platform/service/service_device_import.hpp"

namespace {

using namespace velmora;

// Builds a synthetic inventory and a long SSH configuration as text, and times the services that
// turn them into a device tree and import items. The inventory is made once and shared read-only,
// so building it stays outside the timed loop.
struct Inventory {
    std::vector<entity::device::Model> devices;
    std::vector<entity::group::Model> groups;
    std::unordered_set<std::string> group_ids;
    Group2DeviceService::DeviceGroups memberships;
};

const Inventory& inventory() {
    // A function-local static is built at the first call, and later calls get the same object.
    static const Inventory inv = [] {
        Inventory out;
        for (int g = 0; g < 100; ++g) {
            out.groups.push_back({"group-" + std::to_string(g), "Group " + std::to_string(g)});
            out.group_ids.insert(out.groups.back().id);
        }
        for (int d = 0; d < 10000; ++d) {
            entity::device::Model device;
            device.id = "device-" + std::to_string(d);
            device.name = "host-" + std::to_string(d);
            // Spreads the index over two octets: device 9999 gets 10.39.15.1.
            device.host = "10." + std::to_string(d / 256) + "." + std::to_string(d % 256) + ".1";
            device.type = 1;
            // Repeats every 977 devices, so devices 0 and 977 share a time and the sort has to
            // fall back on the name.
            device.updated_at = 1'700'000'000'000 + d % 977;
            out.devices.push_back(device);
            // Puts 100 devices in each group; device-205 lands in group-5.
            out.memberships[device.id].push_back({"link-" + std::to_string(d), device.id, out.groups[d % 100].id});
        }
        return out;
    }();
    return inv;
}

// What select_device_tree does after reading the caches: sort, file, build.
void BM_DeviceTree(benchmark::State& state) {
    const auto& inv = inventory();
    for (auto _ : state) {
        // Copied on every pass because the sort works in place; sorting the shared list would
        // leave later passes with sorted input. The copy is part of the measured time.
        auto devices = inv.devices;
        std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
            // Newest first, then by name as text, so host-10 comes before host-2.
            return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.name < b.name;
        });
        auto children = DeviceService::build_device_children_by_group(devices, inv.group_ids, inv.memberships);
        auto tree = DeviceService::build_group_trees(inv.groups, children);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_DeviceTree)->Unit(benchmark::kMillisecond);

void BM_ParseSshConfig5000(benchmark::State& state) {
    std::string config = "Host *\n  ServerAliveInterval 30\n\n";
    // Addresses stay distinct across all hosts: web-4999 gets 10.1.19.135.
    for (int i = 0; i < 5000; ++i) {
        config += "Host web-" + std::to_string(i) + "\n  HostName 10.1." + std::to_string(i / 256) + "." +
                  std::to_string(i % 256) + "\n  User deploy\n  Port 22\n  ProxyJump ops@bastion:2200\n\n";
    }
    for (auto _ : state) {
        auto items = DeviceImportService::parse_ssh_config(config);
        benchmark::DoNotOptimize(items);
    }
    // Total bytes parsed over all iterations, from which the library derives a rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.size()));
}
BENCHMARK(BM_ParseSshConfig5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
