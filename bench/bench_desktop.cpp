// The desktop layer on a desktop of its own (Xvnc, a private accessibility
// bus, the GTK test window with five columns of 120 rows, about 640
// elements), each figure beside an anchor measured in the same run:
// - the service's snapshot of the window (900 elements, depth 24, probing)
//   beside a pyatspi walk of the same window reading the same attributes
//   under the same limits, in one Python process;
// - the service's click without its 80 ms pause, awaited on a worker of the
//   runtime, beside a bare XTest click with XSync on the same display (and the
//   same from a thread outside the runtime);
// - a wait's signal (a 400-element snapshot without probing, and its
//   entries) beside the full probed snapshot of 900 elements, on a window of
//   eight columns; the two in alternating rounds, as the clicks are.
// usage: bench_desktop [rounds]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/linux/x_input.hpp"
#include "figures.hpp"
#include "platform/service/service_desktop.hpp"
#include "support/async.hpp"
#include "support/desktop_session.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double ms_of(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Median milliseconds of `rounds` runs of `fn`, after one run to warm up.
double median_ms(int rounds, const std::function<void()>& fn) {
    fn();
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) ms.push_back(ms_of(fn));
    return bench::median(ms);
}

// Medians of `a` and `b` run in alternating rounds, so that both see the same load.
std::pair<double, double> paired_ms(int rounds, const std::function<void()>& a, const std::function<void()>& b) {
    a();
    b();
    std::vector<double> as, bs;
    for (int i = 0; i < rounds; ++i) {
        as.push_back(ms_of(a));
        bs.push_back(ms_of(b));
    }
    return {bench::median(as), bench::median(bs)};
}

std::size_t count_nodes(const DesktopNode& n) {
    std::size_t c = 1;
    for (const auto& k : n.children) c += count_nodes(k);
    return c;
}

// The same walk in Python: role, name, text, extents, states, children; actions
// of elements in view; children capped at 128, nodes at 900, depth 24, subtrees
// out of view pruned from depth 2. Prints the median milliseconds and the node count.
const char* kWalk = R"PY(
import sys, time, pyatspi
pid, rounds = int(sys.argv[1]), int(sys.argv[2])
def app_of():
    d = pyatspi.Registry.getDesktop(0)
    for i in range(d.childCount):
        a = d.getChildAtIndex(i)
        if a is not None and a.get_process_id() == pid:
            return a
def walk(root):
    frame = root.getChildAtIndex(0).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    vx, vy, vw, vh = frame.x, frame.y, frame.width, frame.height
    count = [0]
    def node(e, depth):
        count[0] += 1
        e.getRoleName(); e.name
        try:
            t = e.queryText(); t.getText(0, -1)
        except NotImplementedError:
            pass
        try:
            r = e.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            box = (r.x, r.y, r.width, r.height)
        except NotImplementedError:
            box = None
        s = e.getState(); s.contains(pyatspi.STATE_SENSITIVE); s.contains(pyatspi.STATE_FOCUSED)
        inside = box is not None and vx <= box[0] + box[2] // 2 <= vx + vw and vy <= box[1] + box[3] // 2 <= vy + vh
        if inside:
            try:
                a = e.queryAction(); [a.getName(i) for i in range(a.nActions)]
            except NotImplementedError:
                pass
        if e.getRoleName() == "menu bar" or depth >= 24 or count[0] >= 900:
            return
        if depth >= 2 and box is not None and not (box[0] < vx + vw and vx < box[0] + box[2] and box[1] < vy + vh and vy < box[1] + box[3]):
            return
        for i in range(min(e.childCount, 128)):
            if count[0] >= 900:
                break
            c = e.getChildAtIndex(i)
            if c is not None:
                node(c, depth + 1)
    node(root, 0)
    return count[0]
app = app_of()
walk(app)
ms = []
for _ in range(rounds):
    t0 = time.perf_counter()
    n = walk(app)
    ms.append((time.perf_counter() - t0) * 1000)
ms.sort()
print(ms[len(ms) // 2], n)
)PY";

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 31;
    test::DesktopSession session;
    if (!session.ok()) {
        std::fprintf(stderr, "no desktop: %s\n", session.why().c_str());
        return 1;
    }
    session.enter();
    DesktopService service;
    // The window of `columns` columns of 120 rows, and its id once its rows show.
    auto open = [&](int columns, std::unique_ptr<test::DesktopApp>& app) -> std::string {
        app = std::make_unique<test::DesktopApp>(session.env(), std::vector<std::string>{"120", std::to_string(columns)});
        if (!app->wait_for("geometry")) return "";
        for (int i = 0; i < 300; ++i) {
            try {
                for (const auto& w : test::run_async(service.list_windows())) {
                    if (w.id.starts_with(std::to_string(app->pid()) + ":") && count_nodes(test::run_async(service.snapshot(w.id)).root) > 500) return w.id;
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    };
    std::unique_ptr<test::DesktopApp> window;
    std::string id = open(5, window);
    if (id.empty()) {
        std::fprintf(stderr, "the window never showed its rows\n");
        return 1;
    }
    auto& app = *window;
    const auto geometry = app.wait_for("geometry");
    const std::size_t nodes = count_nodes(test::run_async(service.snapshot(id)).root);

    const double snap_ms = median_ms(rounds, [&] { test::run_async(service.snapshot(id)); });
    const auto script = std::filesystem::temp_directory_path() / ("velmora-bench-desktop-" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << kWalk;
    std::string env;
    for (const auto& e : session.env()) env += e + " ";
    const std::string walked =
        command_output("env " + env + "/usr/bin/python3 " + script.string() + " " + std::to_string(app.pid()) + " " + std::to_string(rounds));
    std::filesystem::remove(script);
    double walk_ms = 0;
    std::size_t walk_nodes = 0;
    std::sscanf(walked.c_str(), "%lf %zu", &walk_ms, &walk_nodes);

    const int px = (*geometry)["pad"][0].get<int>(), py = (*geometry)["pad"][1].get<int>();
    std::function<void()> body = [px, py] { x_input::click(px, py, "", false); };
    Display* d = XOpenDisplay(nullptr);
    auto bare = [&] {
        XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
    };
    // Awaited in a coroutine on the runtime's workers, where the service's callers are.
    const int clicks = rounds * 10;
    const auto [click_ms, bare_ms] = test::run_async([&]() -> boost::asio::awaitable<std::pair<double, double>> {
        co_await DesktopService::run_injected(body, std::chrono::milliseconds(0));
        bare();
        std::vector<double> as, bs;
        for (int i = 0; i < clicks; ++i) {
            auto t0 = Clock::now();
            co_await DesktopService::run_injected(body, std::chrono::milliseconds(0));
            as.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            bs.push_back(ms_of(bare));
        }
        co_return std::make_pair(bench::median(as), bench::median(bs));
    }());
    // The same from a thread outside the runtime, which each click then also reaches and leaves.
    const auto [outside_ms, outside_bare_ms] = paired_ms(
        clicks, [&] { test::run_async(DesktopService::run_injected(body, std::chrono::milliseconds(0))); }, bare);
    XCloseDisplay(d);

    // A window of more than 900 elements, so that the full snapshot reads 900.
    id = open(8, window);
    if (id.empty()) {
        std::fprintf(stderr, "the larger window never showed its rows\n");
        return 1;
    }
    const std::size_t full_nodes = count_nodes(test::run_async(service.snapshot(id)).root);
    const auto [signal_ms, full_ms] = paired_ms(
        rounds, [&] { test::run_async(service.snapshot_with(id, 400, 24, false)).action_signal(); },
        [&] { test::run_async(service.snapshot(id)); });

    std::printf("load %s, %d rounds, medians\n", bench::loadavg().c_str(), rounds);
    std::printf("snapshot (%zu elements)            %8.2f ms   pyatspi walk (%zu elements) %8.2f ms   ratio %.2f (at most 1.5)\n", nodes,
                snap_ms, walk_nodes, walk_ms, walk_ms > 0 ? snap_ms / walk_ms : 0.0);
    std::printf("click without its pause          %8.3f ms   bare XTest click + XSync  %8.3f ms   ratio %.2f (at most 2)\n", click_ms,
                bare_ms, click_ms / bare_ms);
    std::printf("  the same from outside the runtime %6.3f ms   bare XTest click + XSync  %8.3f ms   ratio %.2f\n", outside_ms,
                outside_bare_ms, outside_ms / outside_bare_ms);
    std::printf("wait signal (400, no probe)      %8.2f ms   probed snapshot (%zu)      %8.2f ms   ratio %.2f (at most 0.6)\n", signal_ms,
                full_nodes, full_ms, signal_ms / full_ms);
    return 0;
}
